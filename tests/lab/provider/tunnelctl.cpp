// kova_lab_tunnelctl: drives the provider through the manager layer for lab scripts.
//
//   kova_lab_tunnelctl --provider PATH --config VENDOR.json [--identity CERT.der]
//                      [--xauth-user U --xauth-password P] [--xauth-delay SEC] [--timeout SEC]
//                      [--at-prompt stop|hangup|unusable] [--] [command args...]
//
// Saves the vendor data (a JSON object) as the provider configuration, starts the provider,
// parks the two late requests, answers an XAuth prompt with the given credentials (protected
// as the application does), waits for "connected", runs the command (no shell) while the
// tunnel is up, prints the session and packet records, stops the tunnel and reports how the
// provider ended. Exit status 0 only when the tunnel came up, the command succeeded and the
// provider ended with status 0. --at-prompt ends the tunnel at the first XAuth prompt instead
// of answering it: "stop" stops it, "hangup" closes the channel as a manager that went away
// does, "unusable" answers with a password that cannot be decrypted.
// Lines on standard output start with a keyword for scripts:
// "status", "prompt", "connected", "session", "packets", "disconnect", "mailbox", "exit"
// ("disconnect detail ..." carries the words that came with a failure code).
// The last line is "exit N" (the provider's exit status), "exit signal N" (ended by signal N)
// or "exit hung" (still running 10 s after the stop; it is killed then).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/core/status_mailbox.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "support/secrets/aes256_crypter.h"
#include "support/wait_for.h"

using kova::netext::NETunnelProviderManager;
using kova::netext::NEVPNStatus;

namespace {

using kova::test::waitFor;

// Shuts down this process's stream sockets: the only one is its end of the provider channel.
void hangUpChannel() {
  for (int fd = 3; fd < 1024; ++fd) {
    int domain = 0, type = 0;
    socklen_t n = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0 || domain != AF_UNIX)
      continue;
    n = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_STREAM)
      ::shutdown(fd, SHUT_RDWR);
  }
}

int usage() {
  std::fprintf(stderr, "usage: kova_lab_tunnelctl --provider PATH --config VENDOR.json [--identity CERT.der]\n"
                       "       [--xauth-user U --xauth-password P] [--timeout SEC] [--] [command args...]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QString provider, configPath, identityPath, user, password;
  int timeoutMs = 20000;
  int xauthDelayMs = 0;  // a user who takes this long to type the password
  QString atPrompt;
  QStringList command;
  for (int i = 0; i < args.size(); ++i) {
    const QString &a = args[i];
    auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
    if (a == "--provider") provider = next();
    else if (a == "--config") configPath = next();
    else if (a == "--identity") identityPath = next();
    else if (a == "--xauth-user") user = next();
    else if (a == "--xauth-password") password = next();
    else if (a == "--timeout") timeoutMs = next().toInt() * 1000;
    else if (a == "--xauth-delay") xauthDelayMs = next().toInt() * 1000;
    else if (a == "--at-prompt") atPrompt = next();
    else if (a == "--") { command = args.mid(i + 1); break; }
    else if (a.startsWith("--")) return usage();
    else { command = args.mid(i); break; }
  }
  if (provider.isEmpty() || configPath.isEmpty())
    return usage();

  QFile f(configPath);
  if (!f.open(QIODevice::ReadOnly))
    return std::fprintf(stderr, "cannot read %s\n", qPrintable(configPath)), 2;
  QJsonObject vendor = QJsonDocument::fromJson(f.readAll()).object();

  NETunnelProviderManager manager;
  manager.setProviderExecutable(provider);
  manager.localizedDescription = QStringLiteral("lab");
  manager.protocolConfiguration.serverAddress = vendor["serverAddress"].toString();
  manager.protocolConfiguration.providerConfiguration = vendor.toVariantMap();
  if (!identityPath.isEmpty()) {
    QFile id(identityPath);
    if (id.open(QIODevice::ReadOnly))
      manager.protocolConfiguration.identityReference = id.readAll();
  }
  manager.onStatusChanged = [](NEVPNStatus s) {
    std::printf("status %s\n", kova::netext::statusName(s));
    std::fflush(stdout);
  };
  if (auto err = manager.saveToPreferences())
    return std::fprintf(stderr, "save: %s\n", qPrintable(err->description)), 1;
  if (auto err = manager.startVPNTunnel())
    return std::fprintf(stderr, "start: %s\n", qPrintable(err->description)), 1;

  manager.sendProviderMessage("packetTunnelErrorCallback", [](std::optional<QByteArray> d) {
    if (!d)
      return;  // the provider ended without a failure to report
    QJsonObject o = QJsonDocument::fromJson(d.value_or(QByteArray())).object();
    std::printf("disconnect code %d reason \"%s\"\n", o["code"].toInt(), qPrintable(o["reason"].toString()));
    if (o.contains("detail"))
      std::printf("disconnect detail %s\n", qPrintable(o["detail"].toString()));
    std::fflush(stdout);
  });
  std::function<void(std::optional<QByteArray>)> onPrompt;
  onPrompt = [&](std::optional<QByteArray> d) {
    if (!d)
      return;
    QJsonObject o = QJsonDocument::fromJson(*d).object();
    std::printf("prompt \"%s\"\n", qPrintable(o["message"].toString()));
    std::fflush(stdout);
    if (atPrompt == "stop") {
      manager.stopVPNTunnel();
      return;
    }
    if (atPrompt == "hangup") {
      hangUpChannel();
      return;
    }
    auto protectedPw = kova::secrets::aesEncryptedString(password.toStdString());
    QString sent = QString::fromStdString(protectedPw.value_or(""));
    if (atPrompt == "unusable")
      sent = QStringLiteral("00ff");
    QJsonObject creds{{"xauthusername", user}, {"xauthpassword", sent}};
    QByteArray answer = QJsonDocument(creds).toJson(QJsonDocument::Compact);
    QTimer::singleShot(xauthDelayMs, &app, [&manager, &onPrompt, answer] {
      // A prompt completes the parked request: a new one is parked for the next prompt (the
      // gateway's XAuth on an IKE SA of its own) before the answer goes, as the application does.
      manager.sendProviderMessage("xAuthCallback", onPrompt);
      manager.sendProviderMessage(answer, [](std::optional<QByteArray>) {});
    });
  };
  manager.sendProviderMessage("xAuthCallback", onPrompt);

  bool connected = waitFor([&] { return manager.status() == NEVPNStatus::Connected || manager.providerExitCode(); },
                           timeoutMs) &&
                   manager.status() == NEVPNStatus::Connected;
  int commandStatus = 0;
  if (connected) {
    std::printf("connected\n");
    std::fflush(stdout);
    if (!command.isEmpty()) {
      QProcess p;
      p.setProcessChannelMode(QProcess::ForwardedChannels);
      // The command may need the provider (a crash case ends it with a signal).
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("KOVA_PROVIDER_PID"), QString::number(manager.providerPid()));
      p.setProcessEnvironment(env);
      p.start(command.first(), command.mid(1));
      waitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs);
      if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(1000);
        commandStatus = 124;
      } else {
        commandStatus = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128;
      }
    }
    for (int type : {1, 2}) {
      std::optional<QByteArray> record;
      bool done = false;
      manager.sendProviderMessage(QByteArray::number(type), [&](std::optional<QByteArray> d) {
        record = d;
        done = true;
      });
      waitFor([&] { return done; }, 3000);
      if (record && record->size() == 1032) {
        const char *p = record->constData() + 8;
        if (type == 1) {
          int64_t mode;
          std::memcpy(&mode, p + 144, 8);
          std::printf("session address %s dns %s mode %lld user %s\n", p, p + 92, static_cast<long long>(mode), p + 152);
        } else {
          uint64_t sent, rcvd;
          std::memcpy(&sent, p, 8);
          std::memcpy(&rcvd, p + 8, 8);
          std::printf("packets sent %llu received %llu\n", static_cast<unsigned long long>(sent),
                      static_cast<unsigned long long>(rcvd));
        }
      }
    }
    manager.stopVPNTunnel();
  }
  waitFor([&] { return manager.providerExitCode().has_value(); }, 10000);
  if (auto e = manager.lastDisconnectError())
    std::printf("disconnect error %lld %s\n", static_cast<long long>(e->code), qPrintable(e->domain));
  // The code the provider left for the application.
  if (auto box = kova::platform::StatusMailbox::open())
    std::printf("mailbox %s\n", box->peek().value_or("none").c_str());
  const std::optional<int> exitCode = manager.providerExitCode();
  if (!exitCode)
    std::printf("exit hung\n");
  else if (*exitCode < 0)
    std::printf("exit signal %d\n", manager.providerExitSignal().value_or(0));  // it did not exit by itself
  else
    std::printf("exit %d\n", *exitCode);
  std::fflush(stdout);
  return connected && commandStatus == 0 && exitCode == 0 ? 0 : 1;
}
