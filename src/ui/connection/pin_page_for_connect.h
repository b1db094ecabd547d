// The PIN page a connect asks for (a smart-card certificate without its saved PIN), shown the same
// way from the connection screen and from the tray. Main thread.
#pragma once

#include "ui/connection/connection_screen_model.h"

namespace kova::ui {

class ConnectionRequests;
class PageHost;

// Presents the PIN page named for the snapshot's certificate; a verified PIN starts the
// connection of the press that asked, through the requests' connection handler.
void presentPinPageForConnect(PageHost &host, ConnectionRequests &requests, const ConnectionSnapshot &s);

} // namespace kova::ui
