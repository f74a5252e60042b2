// One HTTP exchange over any connected stream protocol (TCP, Unix-domain
// sockets): the part of http_exchange that does not depend on how the
// connection is made. For http_client.cc and the per-OS socket files only.
#pragma once

#include <algorithm>
#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/http_client.h"

namespace vantorel::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Rounds to tenths and leaves out a zero fraction: 300 ms gives 3 tenths and "0.3", 10000 ms gives
// 100 tenths and "10".
inline std::string seconds_text(std::chrono::milliseconds limit) {
  auto tenths = (limit.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// A status of 0 says that no response head had arrived.
inline HttpResult failed(HttpResult::Ending ending, std::string error, int status = 0) {
  HttpResult result;
  result.ending = ending;
  result.error = std::move(error);
  result.status = status;
  return result;
}

/// Connects to `peer` and runs the exchange; `where` names the endpoint in
/// messages.
template <class Protocol>
asio::awaitable<HttpResult> exchange(typename Protocol::endpoint peer, std::string host_header, std::string where,
                                     HttpRequest request, HttpLimits limits, std::shared_ptr<StopSignal> stop,
                                     BodySink sink) {
  // The exchange runs in fixed order: connect, write the request, read the head, then read the
  // body in pieces. Each step has its own time limit, and a failing step leaves through ended().
  auto executor = co_await asio::this_coro::executor;
  beast::basic_stream<Protocol, asio::any_io_executor> stream(executor);
  StopSignal::Subscription subscription;
  // Closing the stream makes the pending operation fail, which wakes the coroutine. The
  // subscription is declared after the stream and so destroyed before it, while the stream its
  // action refers to still exists.
  if (stop) subscription = stop->subscribe(executor, [&stream] { stream.close(); });
  auto stopped = [&] { return stop && stop->stop_requested(); };
  auto ended = [&](beast::error_code ec, const char* doing, int status = 0) {
    // Tested first, since a stop closes the stream and shows up here as an ordinary I/O error that
    // would otherwise be reported as a failure.
    if (stopped()) return failed(HttpResult::Ending::Stopped, {}, status);
    if (ec == beast::error::timeout) {
      return failed(HttpResult::Ending::TimedOut,
                    std::string("No answer from ") + where + " within " +
                        seconds_text(std::string_view(doing) == "connect" ? limits.connect : limits.idle) + " s.",
                    status);
    }
    if (std::string_view(doing) == "connect") {
      return failed(HttpResult::Ending::Failed, "Could not connect to " + where + ": " + ec.message() + ".", status);
    }
    // A nonzero status means the head was read, so the connection worked and broke off later.
    if (status != 0) {
      return failed(HttpResult::Ending::Failed, "The connection to " + where + " was lost.", status);
    }
    return failed(HttpResult::Ending::Failed, "The request to " + where + " failed: " + ec.message() + ".", status);
  };
  // A stop requested before this point may have found nothing to close, so it is checked before
  // connecting.
  if (stopped()) co_return failed(HttpResult::Ending::Stopped, {});

  // The stream has a single deadline that covers the operations after it. It is set again before
  // each step, or the connect limit would go on running during the write.
  stream.expires_after(limits.connect);
  auto [connect_error] = co_await stream.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return ended(connect_error, "connect");

  beast::http::request<beast::http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(beast::http::field::host, host_header);
  message.set(beast::http::field::user_agent, "Vantorel");
  message.set(beast::http::field::accept, "*/*");
  if (request.bearer) message.set(beast::http::field::authorization, "Bearer " + *request.bearer);
  // POST and PUT come in here even with an empty body, so their content type is still sent.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    if (!request.content_type.empty()) message.set(beast::http::field::content_type, request.content_type);
    message.body() = std::move(request.body);
  }
  // Sends "Connection: close", as the connection serves one request only.
  message.keep_alive(false);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  message.prepare_payload();
  stream.expires_after(limits.idle);
  auto [write_error, written] = co_await beast::http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return ended(write_error, "write");

  // May hold body bytes that arrived together with the head, so the same buffer has to be passed
  // to the body reads.
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::buffer_body> parser;
  // Lifts the parser's built-in size limit, which would end a long event stream. Bodies kept in
  // memory are bounded by kMaxKeptBody in the loop instead.
  parser.body_limit(boost::none);
  stream.expires_after(limits.idle);
  auto [head_error, head_bytes] =
      co_await beast::http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)head_bytes;
  if (head_error) co_return ended(head_error, "head");

  HttpResult result;
  result.status = static_cast<int>(parser.get().result_int());
  // Decided once from the status. Without a sink, or with a status such as 401, the body is
  // collected in result.body.
  const bool to_sink = sink && result.status >= 200 && result.status < 300;
  std::array<char, 16384> piece;
  // A response without a body is done after its head and skips the loop.
  while (!parser.is_done()) {
    // The parser moves this window forward as it writes, so it is pointed back at the start of the
    // array before each read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // Renewed for each read, so the limit applies to silence between pieces and not to the length
    // of the whole response.
    stream.expires_after(limits.idle);
    auto [read_error, read_bytes] =
        co_await beast::http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_bytes;
    // need_buffer only says that the array is full while more body follows; the next pass supplies
    // room.
    if (read_error == beast::http::error::need_buffer) read_error = {};
    // The parser leaves the unused room in size: with 16000 of 16384 left, 384 bytes were
    // received.
    const std::size_t got = piece.size() - parser.get().body().size;
    // Handled before the error check, so bytes that came in with a failing read still reach the
    // sink or the body.
    if (got > 0) {
      if (to_sink) {
        sink(std::string_view(piece.data(), got));
      } else if (result.body.size() + got > kMaxKeptBody) {
        co_return failed(HttpResult::Ending::Failed, "The answer from " + where + " was too large.", result.status);
      } else {
        result.body.append(piece.data(), got);
      }
    }
    if (read_error) {
      HttpResult cut = ended(read_error, "body", result.status);
      // Keeps the part of an error body that did arrive, which ended() knows nothing about.
      cut.body = std::move(result.body);
      co_return cut;
    }
  }
  // A stop can be requested while the last piece is being handled, when no further read would fail
  // because of it. The exchange then still ends as Stopped and not as Complete.
  if (stopped()) {
    result.ending = HttpResult::Ending::Stopped;
    co_return result;
  }
  result.ending = HttpResult::Ending::Complete;
  co_return result;
}

}  // namespace vantorel::http_detail
