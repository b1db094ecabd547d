// The gateway's logo: fetched on a worker, checked, stored atomically; a failed, empty or
// unusable answer keeps the logo already stored.
#include "app/manager/application_manager.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QDir>
#include <QPointer>
#include <QSaveFile>

#include "app/manager/application_manager_internal.h"
#include "platform/core/pool_task.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace kova::app {

namespace {

quint32 bigEndian32(const QByteArray &data, qsizetype at) {
  const auto *p = reinterpret_cast<const unsigned char *>(data.constData() + at);
  return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// A PNG whose chunks run, each within the body, up to an IEND that ends it.
bool isCompletePng(const QByteArray &body) {
  static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
  if (!body.startsWith(signature)) return false;
  qsizetype at = signature.size();
  while (at + 12 <= body.size()) {
    const quint32 length = bigEndian32(body, at);
    if (length > quint32(body.size())) return false;
    const QByteArray type = body.mid(at + 4, 4);
    const qsizetype next = at + 12 + qsizetype(length);
    if (next > body.size()) return false;
    if (type == "IEND") return next == body.size();
    at = next;
  }
  return false;
}

// Formats whose end the file itself marks: the body must end there.
bool isCompleteByTrailer(const QByteArray &body) {
  if (body.startsWith("\xff\xd8")) return body.endsWith("\xff\xd9");
  if (body.startsWith("GIF87a") || body.startsWith("GIF89a")) return body.endsWith(";");
  return body.startsWith("BM");
}

} // namespace

bool isAcceptableLogoImage(const QByteArray &body) {
  if (body.isEmpty() || body.size() > kMaxLogoBytes) return false;
  const bool png = body.startsWith("\x89PNG");
  if (png ? !isCompletePng(body) : !isCompleteByTrailer(body)) return false;
  QByteArray copy(body);
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(64); // megabytes: a small file may still claim a huge picture
  const QImage image = reader.read();
  return !image.isNull();
}

void ApplicationManager::downloadAndSaveLogo() {
  KOVA_MAIN_THREAD_OR_RETURN();
  if (c_.cancelLogoFetch) c_.cancelLogoFetch();
  QVLOG(kLogError, kLogModuleProduct, "Downloading OEM logo");
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  const auto gateway = profile ? profile->defaultController() : std::nullopt;
  if (!gateway || !c_.fetchLogo) {
    updateApplicationUI();
    return;
  }
  const bool overTunnel = appState_ && appState_->isVPNConnected();
  const quint64 generation = ++logoGeneration_;
  ++logoFetchesRunning_;
  QPointer<ApplicationManager> self(this);
  auto fetch = c_.fetchLogo;
  kova::platform::startOnSharedPool([self, fetch, gateway = *gateway, overTunnel, generation] {
    LogoAnswer answer = fetch(gateway, overTunnel);
    // Back on the main thread, where the manager is looked at (it may be gone by then).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, answer = std::move(answer), generation] {
          if (!self) return;
          --self->logoFetchesRunning_;
          // A later fetch replaced this one: its answer is stale.
          if (generation == self->logoGeneration_) self->storeLogo(answer);
          self->updateApplicationUI();
        },
        Qt::QueuedConnection);
  });
}

void ApplicationManager::storeLogo(const LogoAnswer &answer) {
  if (answer.error) {
    if (answer.error->code == 10000) {
      showWarningPopup(*answer.error);
    } else if (answer.error->code == -1012) {
      clearAcceptedCertifcates();
      QVLOG(kLogError, kLogModuleProduct,
            "User cancelled the logo download operation. Either vpn disconnected or user closed application");
    } else {
      QVLOG(kLogError, kLogModuleProduct, "Logo download failed. Error - %d", answer.error->code);
    }
    return;
  }
  const QByteArray body = answer.body.value_or(QByteArray());
  if (!isAcceptableLogoImage(body)) {
    QVLOG(kLogError, kLogModuleProduct, "Gateway logo not stored: not a complete image of at most %lld bytes (%lld bytes)",
          static_cast<long long>(kMaxLogoBytes), static_cast<long long>(body.size()));
    return;
  }
  const QString path = c_.logoFilePath.isEmpty() ? AppConfigurationInfo::GetOEMImageFilePath() : c_.logoFilePath;
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
    QVLOG(kLogError, kLogModuleProduct, "Failed to save logo file at - %s", qPrintable(path));
    return;
  }
  clearAcceptedCertifcates();
}

} // namespace kova::app
