/*
 * Runs the tunnel provider as a child process and exchanges frames with it over a socketpair. A
 * start sends the whole configuration in the first frame; the frames that come back drive the
 * status and answer the callbacks waiting under their ids. Stopping is only a request: when the
 * provider process ends, providerEnded() settles the exit code, the last error and the leftover
 * callbacks before Disconnected is reported. The members are used without a lock, so calls and
 * process signals must share one thread.
 */
#include "platform/netext/tunnel_provider_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "platform/netext/frame_channel.h"
#include "platform/netext/packet_tunnel_provider.h"

namespace kova::netext {

namespace {

NEError configError(const QString &text) { return NEError{QStringLiteral("NEVPNErrorDomain"), 1, text}; }

QString configHome() {
  QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!xdg.isEmpty())
    return xdg;
  return QDir::homePath() + QStringLiteral("/.config");
}

// Writes a temporary file beside `path` (mode 0600), syncs it and renames it over `path`; 0,
// else the errno of the step that failed, and `path` is left as it was. Every step is checked:
// a full disk must never put a short or empty file in place of the old one.
int replaceAtomically(const QString &path, const QByteArray &content) {
  const QByteArray target = QFile::encodeName(path);
  QByteArray tmpl = target + ".XXXXXX";
  // The temporary file sits in the target's own folder because rename() only works within one file
  // system.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return errno;
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // write() may take only part of the data: of 5000 bytes it may accept 4096, and the next round
  // offers the 904 left.
  for (qsizetype done = 0; !err && done < content.size();) {
    const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
    if (n < 0 && errno == EINTR)
      continue;
    // A write that takes nothing counts as a full disk; otherwise the loop would never end.
    if (n <= 0)
      err = n < 0 ? errno : ENOSPC;
    else
      done += n;
  }
  // The data must be on disk before the rename, or a power cut could leave the final name on an
  // empty file.
  if (!err && ::fsync(fd) != 0)
    err = errno;
  // The descriptor is closed after a failure too, and an earlier error is kept over one from
  // close().
  if (::close(fd) != 0 && !err)
    err = errno;
  if (!err && ::rename(tmpl.constData(), target.constData()) != 0)
    err = errno;
  if (err) {
    ::unlink(tmpl.constData());
    return err;
  }
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  if (const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Success and failure share one payload form. An empty object, or a payload that is no JSON
// object, has code 0 and no domain and means no error; code 0 with a domain is still an error.
std::optional<NEError> errorFromJson(const QByteArray &payload) {
  QJsonObject o = QJsonDocument::fromJson(payload).object();
  qint64 code = qint64(o["code"].toDouble());
  if (code == 0 && !o.contains("domain"))
    return std::nullopt;
  return NEError{o["domain"].toString(), code, o["description"].toString()};
}

} // namespace

NETunnelProviderManager::NETunnelProviderManager() = default;

NETunnelProviderManager::~NETunnelProviderManager() {
  // Cleared first, so the status changes made while the provider ends do not reach an owner that
  // is being torn down. Callbacks still waiting for a reply do run, through providerEnded().
  onStatusChanged = nullptr;
  if (process_ && process_->state() != QProcess::NotRunning) {
    stopVPNTunnel();
    // The provider gets 3 seconds to act on the stop frame, then it is killed. These waits also
    // deliver the finished signal, so providerEnded() runs while the members still exist.
    if (!process_->waitForFinished(3000)) {
      process_->kill();
      process_->waitForFinished(1000);
    }
  }
  channel_.reset();
}

QString NETunnelProviderManager::preferencesPath() {
  QString over = qEnvironmentVariable("KOVA_VPN_CONFIG");
  if (!over.isEmpty())
    return over;
  return configHome() + QStringLiteral("/Tarvena/vpn-configuration.json");
}

std::optional<NEError> NETunnelProviderManager::saveToPreferences() {
  const QString path = preferencesPath();
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder))
    return configError(QStringLiteral("cannot create the folder %1").arg(folder));
  QJsonObject o{{"localizedDescription", localizedDescription},
                {"enabled", enabled},
                {"protocol", protocolToJson(protocolConfiguration)}};
  if (int err = replaceAtomically(path, QJsonDocument(o).toJson()))
    return configError(QStringLiteral("cannot save the VPN configuration in %1: %2")
                           .arg(folder, QString::fromLocal8Bit(::strerror(err))));
  // Invalid stands for a configuration neither saved nor loaded yet; the status of a running
  // tunnel is left alone.
  if (status_ == NEVPNStatus::Invalid)
    setStatus(NEVPNStatus::Disconnected);
  return std::nullopt;
}

std::optional<NEError> NETunnelProviderManager::loadFromPreferences() {
  QFile f(preferencesPath());
  if (!f.exists())
    return std::nullopt;  // nothing saved yet: an empty configuration
  // The limit is 4 << 20, or 4194304 bytes, checked before the content is read into memory.
  if (!f.open(QIODevice::ReadOnly) || f.size() > (4 << 20))
    return configError(QStringLiteral("cannot read %1").arg(f.fileName()));
  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
  if (perr.error != QJsonParseError::NoError || !doc.isObject())
    return configError(QStringLiteral("%1 is not a configuration: %2").arg(f.fileName(), perr.errorString()));
  // The members change only from here on, so a file that fails to parse leaves the current
  // configuration untouched.
  QJsonObject o = doc.object();
  localizedDescription = o["localizedDescription"].toString();
  enabled = o["enabled"].toBool(true);
  protocolConfiguration = protocolFromJson(o["protocol"].toObject());
  if (status_ == NEVPNStatus::Invalid)
    setStatus(NEVPNStatus::Disconnected);
  return std::nullopt;
}

std::optional<NEError> NETunnelProviderManager::removeFromPreferences() {
  QFile::remove(preferencesPath());
  return std::nullopt;
}

qint64 NETunnelProviderManager::providerPid() const { return process_ ? process_->processId() : 0; }

void NETunnelProviderManager::setStatus(NEVPNStatus s) {
  if (s == status_)
    return;
  status_ = s;
  // The copy keeps the function alive if the callback assigns a new onStatusChanged while it runs.
  // status_ is already set, so status() gives the new value inside it.
  if (auto cb = onStatusChanged)
    cb(s);
}

// Success means that the provider runs and its start frame was sent, not that the tunnel is up:
// Connected comes later, with StartResult. The checks that need no process come first, so a
// refusal there changes neither the status nor the results of the last run.
std::optional<NEError> NETunnelProviderManager::startVPNTunnel(const QVariantMap &options) {
  if (process_ && process_->state() != QProcess::NotRunning)
    return configError(QStringLiteral("the tunnel is already running"));
  if (!enabled)
    return configError(QStringLiteral("the configuration is disabled"));
  QString exe = executable_;
  if (exe.isEmpty())
    exe = qEnvironmentVariable("KOVA_PROVIDER_PATH");
  if (exe.isEmpty())
    exe = QCoreApplication::applicationDirPath() + QStringLiteral("/ZarvoPacketTunnel");
  if (!QFileInfo(exe).isExecutable())
    return configError(QStringLiteral("no provider at %1").arg(exe));

  // The whole configuration travels in one frame: one that cannot be sent must fail the start
  // here, not leave the tunnel "connecting" for ever.
  const QByteArray start =
      QJsonDocument(QJsonObject{{"protocol", protocolToJson(protocolConfiguration)}, {"options", variantMapToJson(options)}})
          .toJson(QJsonDocument::Compact);
  if (size_t(start.size()) > kMaxFramePayload)
    return configError(QStringLiteral("the provider configuration is %1 bytes; the provider channel carries at most %2")
                           .arg(start.size())
                           .arg(qulonglong(kMaxFramePayload)));

  int sv[2];
  // Both ends are close-on-exec, so other programs this process starts do not inherit them and
  // hold the channel open.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return configError(QStringLiteral("cannot create the provider channel"));
  const int childEnd = sv[1];

  lastError_.reset();
  exitCode_.reset();
  exitSignal_.reset();
  failPending();
  channel_ = std::make_unique<FrameChannel>(sv[0]);
  channel_->onFrame = [this](const Frame &f) {
    onFrame(f.id, int(f.type),
            QByteArray(reinterpret_cast<const char *>(f.payload.data()), qsizetype(f.payload.size())));
  };

  startedExecutable_ = exe;
  process_ = std::make_unique<QProcess>();
  process_->setProgram(exe);
  process_->setProcessChannelMode(QProcess::ForwardedChannels);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KOVA_NETEXT_FD"), QString::number(childEnd));
  process_->setProcessEnvironment(env);
  // Only the child inherits its end of the pair.
  process_->setChildProcessModifier([childEnd] { ::fcntl(childEnd, F_SETFD, 0); });
  QObject::connect(process_.get(), &QProcess::finished, [this](int code, QProcess::ExitStatus st) {
    // For a crash QProcess reports the terminating signal in place of the status.
    if (st == QProcess::NormalExit)
      providerEnded(code);
    else
      providerEnded(-1, code);
  });
  // QProcess emits no finished signal for a program that could not be started, so this handler
  // closes such a run.
  QObject::connect(process_.get(), &QProcess::errorOccurred, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart)
      providerEnded(-1);
  });
  // Set before start(), so that a failure reported during the start comes after Connecting and
  // leaves the status at Disconnected.
  setStatus(NEVPNStatus::Connecting);
  // The child's end must stay open until start() has forked. Closing it right after leaves the
  // provider as its holder, so the provider's exit shows as end of file on our end.
  process_->start();
  ::close(childEnd);
  if (!process_->waitForStarted(5000)) {
    channel_.reset();
    setStatus(NEVPNStatus::Disconnected);
    return configError(QStringLiteral("the provider did not start"));
  }
  if (!channel_->send(FrameType::Start, 0, start)) {
    // Without its configuration the provider has nothing to run. The wait reaps it and lets
    // providerEnded() run before this call returns.
    process_->kill();
    process_->waitForFinished(2000);
    channel_.reset();
    setStatus(NEVPNStatus::Disconnected);
    return configError(QStringLiteral("the provider configuration could not be sent to the provider"));
  }
  return std::nullopt;
}

void NETunnelProviderManager::stopVPNTunnel(int reason) {
  if (!channel_ || !channel_->isOpen())
    return;
  setStatus(NEVPNStatus::Disconnecting);
  channel_->send(FrameType::Stop, 0, QJsonDocument(QJsonObject{{"reason", reason}}).toJson(QJsonDocument::Compact));
}

std::optional<NEError> NETunnelProviderManager::sendProviderMessage(const QByteArray &message,
                                                                    ResponseHandler responseHandler) {
  if (!channel_ || !channel_->isOpen())
    return configError(QStringLiteral("the tunnel is not running"));
  uint32_t id = nextId_++;
  // Id 0 is used for frames that expect no reply, so the counter goes from 4294967295 to 1.
  if (nextId_ == 0)
    nextId_ = 1;
  // The first byte says whether a reply is wanted: the message "hi" becomes the bytes 01 68 69
  // with a handler and 00 68 69 without one.
  QByteArray payload(1, responseHandler ? 1 : 0);
  payload += message;
  // Registered before the send, so that a reply finds its handler however soon it comes.
  if (responseHandler)
    pending_[id] = std::move(responseHandler);
  if (!channel_->send(FrameType::AppMessage, id, payload)) {
    // The returned error is the only answer in this case; the handler is dropped without being
    // called.
    pending_.erase(id);
    return configError(QStringLiteral("the provider channel failed"));
  }
  return std::nullopt;
}

void NETunnelProviderManager::sleepProvider(std::function<void()> done) {
  if (!channel_ || !channel_->isOpen()) {
    if (done)
      done();
    return;
  }
  // Sleep draws its id from the same counter as messages, so onFrame() can tell from the id alone
  // which map a Reply belongs to.
  uint32_t id = nextId_++;
  pendingSleep_[id] = std::move(done);
  channel_->send(FrameType::Sleep, id);
}

void NETunnelProviderManager::wakeProvider() {
  if (channel_ && channel_->isOpen())
    channel_->send(FrameType::Wake, 0);
}

void NETunnelProviderManager::onFrame(uint32_t id, int type, const QByteArray &payload) {
  switch (FrameType(type)) {
  case FrameType::StartResult:
    if (auto err = errorFromJson(payload)) {
      lastError_ = err;
      // Not Disconnected yet: the process is still there, and a new start is refused until it has
      // ended.
      setStatus(NEVPNStatus::Disconnecting);
    } else {
      setStatus(NEVPNStatus::Connected);
    }
    break;
  case FrameType::Reply: {
    if (auto s = pendingSleep_.find(id); s != pendingSleep_.end()) {
      // Taken out of the map before the call, because the callback may start another exchange that
      // changes the map.
      auto done = std::move(s->second);
      pendingSleep_.erase(s);
      if (done)
        done();
      break;
    }
    auto it = pending_.find(id);
    if (it == pending_.end())
      break;
    auto handler = std::move(it->second);
    pending_.erase(it);
    std::optional<QByteArray> data;
    // The first byte tells whether data follows: 01 68 69 gives "hi", 01 alone gives an empty
    // reply, and 00 or an empty payload gives none.
    if (!payload.isEmpty() && payload[0] != 0)
      data = payload.mid(1);
    if (handler)
      handler(data);
    break;
  }
  case FrameType::Cancel:
    lastError_ = errorFromJson(payload);
    setStatus(NEVPNStatus::Disconnecting);
    break;
  case FrameType::StopDone:
    setStatus(NEVPNStatus::Disconnecting);
    break;
  case FrameType::Status:
    if (!payload.isEmpty())
      setStatus(NEVPNStatus(int(uint8_t(payload[0]))));
    break;
  default:
    break;
  }
}

void NETunnelProviderManager::failPending() {
  // The maps are emptied before the callbacks run, so one that registers a new request does not
  // alter the map being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto &[id, h] : pending)
    if (h)
      h(std::nullopt);
  auto sleeps = std::move(pendingSleep_);
  pendingSleep_.clear();
  for (auto &[id, d] : sleeps)
    if (d)
      d();
}

void NETunnelProviderManager::providerEnded(int exitCode, int signal) {
  // Frames the provider wrote before it ended are still in the socket: read them first.
  if (channel_ && channel_->isOpen())
    channel_->drain();
  exitCode_ = exitCode;
  exitSignal_.reset();
  if (signal > 0)
    exitSignal_ = signal;
  // An end the provider did not explain itself (a crash, a kill, a failing exit) still reaches
  // the application as an error that says how the process ended.
  if (!lastError_ && (signal > 0 || exitCode != 0)) {
    QString how;
    if (signal > 0) {
      // sigabbrev_np() gives the name without its prefix, KILL for 9, and null for a number it
      // does not know.
      const char *name = ::sigabbrev_np(signal);
      how = QStringLiteral("the tunnel provider was ended by signal %1 (SIG%2)")
                .arg(signal)
                .arg(QString::fromLatin1(name ? name : "?"));
    } else {
      how = QStringLiteral("the tunnel provider exited with status %1").arg(exitCode);
    }
    // Signal 9 gives kProviderKilled and exit status 3 gives kProviderFailed. An error the
    // provider sent itself, even in the frames just drained, takes precedence.
    lastError_ = NEError{QStringLiteral("NEVPNErrorDomain"), signal > 0 ? kProviderKilled : kProviderFailed, how};
  }
  // The channel goes before the callbacks run: one that tries to send again gets an error instead
  // of waiting for a reply that cannot come.
  channel_.reset();
  failPending();
  // A provider ended by a signal could not put the network back: its DNS would point into a
  // tunnel that is gone until the next start. Its restore step does it now.
  if (signal > 0)
    restoreNetwork();
  // Reported last, so a listener that reads the exit code, the error or networkRestoredAfterKill()
  // sees the final values.
  setStatus(NEVPNStatus::Disconnected);
}

// Blocks the caller for about 6 seconds at most: 5 for the step and 1 more after a kill.
void NETunnelProviderManager::restoreNetwork() {
  networkRestored_ = false;
  if (startedExecutable_.isEmpty())
    return;
  QProcess restore;
  // The path of the run that ended is used, since setProviderExecutable() may have changed
  // executable_ in the meantime.
  restore.setProgram(startedExecutable_);
  restore.setArguments({QString::fromLatin1(kRestoreNetworkArgument)});
  restore.setProcessChannelMode(QProcess::ForwardedChannels);
  restore.start();
  if (!restore.waitForFinished(5000)) {
    restore.kill();
    restore.waitForFinished(1000);
  }
  // A program that never started also shows exit code 0 and a normal exit, so error() is what
  // tells it from success; UnknownError is the value QProcess holds when no error occurred.
  networkRestored_ = restore.exitStatus() == QProcess::NormalExit && restore.exitCode() == 0 &&
                     restore.error() == QProcess::UnknownError;
  if (!networkRestored_)
    std::fprintf(stderr, "the tunnel provider's restore step failed (%s): the network may keep the tunnel's settings\n",
                 qPrintable(restore.errorString()));
}

} // namespace kova::netext
