// Runs tests/lab/gateway/kova-test-gateway on a free loopback port, with
// certificates made for this test process by make-test-pki.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace kova::test {

inline QString sourceDir() {
  const QByteArray dir = qgetenv("KOVA_SOURCE_DIR");
  return dir.isEmpty() ? QStringLiteral(KOVA_TEST_SOURCE_DIR) : QString::fromLocal8Bit(dir);
}

inline QString gatewayScript(const QString &name) {
  return sourceDir() + QStringLiteral("/tests/lab/gateway/") + name;
}

// The port a test server started by `process` writes into `readyFile` once it listens;
// 0 when it ends first or does not within 10 s.
inline int waitForReadyPort(const QProcess &process, const QString &readyFile) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10000) {
    QFile f(readyFile);
    if (f.open(QIODevice::ReadOnly)) return f.readAll().trimmed().toInt();
    if (process.state() == QProcess::NotRunning) return 0;
    QThread::msleep(20);
  }
  return 0;
}

// CA, CA-signed and self-signed server certificates, made once per process.
class TestPki {
 public:
  static TestPki &instance() {
    static TestPki pki;
    return pki;
  }
  bool ok() const { return ok_; }
  QString caDir() const { return dir_.path() + "/ca"; }
  // CA-signed for localhost, 127.0.0.1 and ::1.
  QString serverDir() const { return dir_.path() + "/server"; }
  // CA-signed, but for another name.
  QString otherNameDir() const { return dir_.path() + "/other"; }
  // Two different self-signed certificates, CN and name localhost.
  QString selfSignedA() const { return dir_.path() + "/selfA"; }
  QString selfSignedB() const { return dir_.path() + "/selfB"; }

 private:
  TestPki() {
    const QString tool = gatewayScript("make-test-pki");
    const QString d = dir_.path();
    ok_ = dir_.isValid() && run(tool, {"ca", d + "/ca"}) &&
          run(tool, {"server", d + "/server", d + "/ca", "localhost", "127.0.0.1", "::1"}) &&
          run(tool, {"server", d + "/other", d + "/ca", "gateway.example.net"}) &&
          run(tool, {"self-signed", d + "/selfA", "localhost", "localhost"}) &&
          run(tool, {"self-signed", d + "/selfB", "localhost", "localhost"});
  }
  static bool run(const QString &program, const QStringList &args) {
    return QProcess::execute(program, args) == 0;
  }
  QTemporaryDir dir_;
  bool ok_ = false;
};

class TestGateway {
 public:
  ~TestGateway() { stop(); }

  // Starts the gateway with the certificates of `certDir` and `extraArgs`.
  bool start(const QString &certDir, const QStringList &extraArgs = {}) {
    stop();
    const QString ready = work_.path() + "/ready";
    QFile::remove(ready);
    QStringList args{gatewayScript("kova-test-gateway"), "--cert-dir", certDir, "--port", "0",
                     "--ready-file", ready, "--events", eventsPath()};
    args += extraArgs;
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->start("python3", args);
    if (!process_->waitForStarted(5000)) return false;
    port_ = waitForReadyPort(*process_, ready);
    return port_ > 0;
  }

  void stop() {
    if (!process_) return;
    process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
  }

  int port() const { return port_; }
  QString address(const QString &host = "localhost") const { return host + ":" + QString::number(port_); }
  QString path(const QString &name) const { return work_.path() + "/" + name; }
  QString eventsPath() const { return work_.path() + "/events.log"; }

  QStringList events() const {
    QFile f(eventsPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  bool waitForEvent(const QString &event, int timeoutMs = 5000) const {
    QElapsedTimer t;
    t.start();
    do {
      if (events().contains(event)) return true;
      QThread::msleep(20);
    } while (t.elapsed() < timeoutMs);
    return false;
  }

  // Writes a file into the gateway's work folder and returns its path.
  QString writeFile(const QString &name, const QByteArray &bytes) const {
    QFile f(path(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(bytes);
    return f.fileName();
  }

 private:
  QTemporaryDir work_;
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
};

}  // namespace kova::test
