#include "ui/connection/pin_page_for_connect.h"

#include "app/manager/page_names.h"
#include "ui/connection/connection_requests.h"
#include "ui/pages/base_view_controller.h"

#include <QPointer>

namespace kova::ui {

void presentPinPageForConnect(PageHost &host, ConnectionRequests &requests, const ConnectionSnapshot &s) {
  const QVariantMap input{{QLatin1String(app::pages::keyCertCommonName),
                           s.certificateInfo ? requests.certificateSubjectSummary(*s.certificateInfo) : QString()}};
  // The PIN page calls back only after a verified PIN; its Cancel closes it without calling
  // back, so nothing connects.
  host.presentViewController(QLatin1String(app::pages::kPINVerificationViewController), input, Transition::FromTop,
                             [handler = QPointer<app::ConnectionHandler>(&requests.connectionHandler())](const QVariant &) {
                               if (handler) handler->pinVerified();
                             });
}

} // namespace kova::ui
