// The readers of the download scripts' reports, on output a real server
// rarely shows: login noise before the report, cut-off reports, foreign
// folders in the job directory. The scripts themselves run for real in
// commands/download_commands_test.cc.
#include "hub/download_job.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(DownloadReaders, ProbeReportIsFoundBehindLoginNoiseAndKeepsTheBodyWhole) {
  // The body itself contains a line equal to the end marker. The reader cuts at the last such
  // line, so the first stays in the body and the shell's error after the last is dropped.
  DownloadProbe probe = read_download_probe(
      "Welcome!\r\n__DOWNLOAD_PROBE__\ntoken 1\nfree 2048\npresent 10\ncurl 0\nhttp 200\nerror \n__HUB_BODY__\n"
      "{\"siblings\":[]}\n__HUB_BODY_END__\n__HUB_BODY_END__\nsh: 7: cannot open x: No such file\n");
  EXPECT_EQ(probe.finding, DownloadProbe::Finding::fetched);
  EXPECT_TRUE(probe.token);
  // The script reports free space in 1024-byte blocks, as df -Pk prints it, so 2048 becomes
  // 2097152 bytes.
  EXPECT_EQ(probe.free_bytes, 2048u * 1024u);
  EXPECT_EQ(probe.present_bytes, 10u);
  EXPECT_EQ(probe.http_status, 200);
  EXPECT_EQ(probe.body, "{\"siblings\":[]}\n__HUB_BODY_END__\n");

  // A failed connection still counts as fetched: the finding only says that the report is
  // complete, so callers must also look at curl_exit and http_status. The blank free value leaves
  // free_bytes unset rather than zero.
  DownloadProbe refused = read_download_probe(
      "__DOWNLOAD_PROBE__\ntoken \nfree \npresent 0\ncurl 7\nhttp 000\n"
      "error curl: (7) Failed to connect to 127.0.0.1 port 9: Connection refused\n__HUB_BODY__\n\n__HUB_BODY_END__\n");
  EXPECT_EQ(refused.finding, DownloadProbe::Finding::fetched);
  EXPECT_FALSE(refused.token);
  EXPECT_FALSE(refused.free_bytes);
  EXPECT_EQ(refused.curl_exit, 7);
  EXPECT_EQ(refused.curl_error, "curl: (7) Failed to connect to 127.0.0.1 port 9: Connection refused");

  EXPECT_EQ(read_download_probe("__DOWNLOAD_PROBE__\nno-curl\n").finding, DownloadProbe::Finding::no_curl);
  EXPECT_EQ(read_download_probe("__DOWNLOAD_PROBE__\nfolder-exists\n").finding,
            DownloadProbe::Finding::folder_exists);
  // In order: no output, a marker that does not start its line, no body marker, no curl line, and
  // a body without its end marker.
  for (const char* cut : {"", "x __DOWNLOAD_PROBE__\nno-curl\n", "__DOWNLOAD_PROBE__\ntoken 1\nfree 5\n",
                          "__DOWNLOAD_PROBE__\ntoken 1\n__HUB_BODY__\n{}",
                          "__DOWNLOAD_PROBE__\ntoken 1\ncurl 0\nhttp 200\n__HUB_BODY__\n{\"cut\": "}) {
    EXPECT_EQ(read_download_probe(cut).finding, DownloadProbe::Finding::unreadable) << cut;
  }
}

TEST(DownloadReaders, StatusListsReadableJobsInFolderOrder) {
  // After its marker each entry has seven lines: folder, state, repo, revision, total bytes, bytes
  // so far, message. The total comes first, so zeta has 40 of 100.
  std::string out =
      "__DOWNLOADS__\n"
      "__DOWNLOAD__\nzeta\nrunning\no/zeta\nmain\n100\n40\n\n"
      "__DOWNLOAD__\nAlpha\nfailed\no/alpha\nv1\n10\n3\ncurl: (18) transfer closed\n"
      "__DOWNLOAD__\nbeta\nstopped\no/beta\nmain\n10\n3\n\n"
      "__DOWNLOAD__\nforeign\n\n\n\n\n\n\n"                      // a folder someone else made
      "__DOWNLOAD__\nodd\nrunning\no/odd\nmain\nlots\n0\n\n"     // a half-written total
      "__DOWNLOAD__\ndone-one\ndone\no/d\nmain\n5\n5\nleft over\n"
      "__DOWNLOADS_END__\n";
  auto entries = read_download_status(out);
  ASSERT_TRUE(entries);
  // Six entries go in; foreign and odd are dropped because their numbers do not parse, without
  // spoiling the entries after them.
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].folder, "Alpha");
  EXPECT_EQ((*entries)[0].state, "failed");
  EXPECT_EQ((*entries)[0].message, "curl: (18) transfer closed");
  EXPECT_EQ((*entries)[1].folder, "beta");
  // The script prints "stopped" for a job marked running whose process is gone; the reader turns
  // it into a failure with its own message.
  EXPECT_EQ((*entries)[1].state, "failed");
  EXPECT_EQ((*entries)[1].message, "The download stopped before it finished.");
  EXPECT_EQ((*entries)[2].folder, "done-one");
  // Only failed entries keep their message, so "left over" is cleared.
  EXPECT_EQ((*entries)[2].message, "");
  EXPECT_EQ((*entries)[3].folder, "zeta");
  EXPECT_EQ((*entries)[3].done_bytes, 40u);
  EXPECT_EQ((*entries)[3].total_bytes, 100u);

  EXPECT_FALSE(read_download_status("__DOWNLOADS__\n__DOWNLOAD__\nzeta\nrunning\n"));
  EXPECT_FALSE(read_download_status("SSH command timed out"));
  // A complete report without jobs gives an empty list, which callers can tell from the missing
  // result of a cut-off report.
  ASSERT_TRUE(read_download_status("__DOWNLOADS__\n__DOWNLOADS_END__\n"));
}

TEST(DownloadReaders, CancelResult) {
  EXPECT_EQ(read_cancel_result("__DOWNLOAD_CANCEL__\ncancelled\n"), CancelResult::cancelled);
  EXPECT_EQ(read_cancel_result("__DOWNLOAD_CANCEL__\nremoved\n"), CancelResult::removed);
  EXPECT_EQ(read_cancel_result("__DOWNLOAD_CANCEL__\nnot-found\n"), CancelResult::not_found);
  // The script prints its result word only after rm succeeds, so an error alone proves no removal.
  EXPECT_EQ(read_cancel_result("__DOWNLOAD_CANCEL__\nrm: cannot remove\n"), CancelResult::unreadable);
  EXPECT_EQ(read_cancel_result("cancelled\n"), CancelResult::unreadable);
}

}  // namespace
}  // namespace vantorel
