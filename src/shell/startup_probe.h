// A start-up timing probe for benchmark builds: prints on standard output
// when the page's first script runs ("first-script") and when the document
// has been parsed and its scripts have run ("page-ready"), each with the
// CLOCK_REALTIME time in nanoseconds. Never part of the product.
// Main (GTK) thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vantorel::shell {

/// Adds the probe's scripts and message handler to `content`.
void install_startup_probe(WebKitUserContentManager* content);

}  // namespace vantorel::shell
