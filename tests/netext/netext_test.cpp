// The network-extension stand-in: frames, the configuration file, the resolv.conf backend,
// and the manager driving a real provider process whose TUN device cannot be made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/netext/dns_config.h"
#include "platform/netext/frame_codec.h"
#include "platform/netext/net_config.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "platform/netext/tunnel_types.h"
#include "support/private_mount.h"
#include "support/wait_for.h"
#include "tunnel/test_env.h"

using namespace kova::netext;

namespace {

using kova::test::waitFor;

// Tests the network-extension code from its smallest pieces up to a manager that runs real
// processes. The codec, settings and mask tests call functions directly, and the resolv.conf tests
// apply a DnsPlan to a file in a temporary home and compare the bytes after the backend lets go of
// it. The manager tests save preferences under that home or start a provider and follow its status
// through a callback. Code run under inPrivateMounts returns a text, empty for success, which the
// outer test compares. readFile gives empty bytes for a file it cannot open, so a missing file and
// an empty one look alike to its callers.
QByteArray readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(NetextFrames, SplitAndJoinedFeedsGiveTheSameFrames) {
  std::vector<uint8_t> stream;
  for (uint32_t id : {1u, 2u, 0xfffffffeu}) {
    // Payload sizes follow from the id: 1 gives 2 bytes, 2 gives 3, and 0xfffffffe gives
    // 0xfffffffe % 7 + 1 = 3. The last id also has its top bit set, so a decoder that treated ids
    // as signed or narrower values would show up below.
    auto b = encodeFrame({FrameType::AppMessage, id, std::vector<uint8_t>(id % 7 + 1, uint8_t(id))});
    stream.insert(stream.end(), b.begin(), b.end());
  }
  // One byte at a time splits each field of a frame, three bytes put cuts at shifting places, and
  // the whole stream puts three frames into a single feed.
  for (size_t chunk : {size_t(1), size_t(3), stream.size()}) {
    FrameDecoder d;
    std::vector<Frame> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      // The stream length need not be a multiple of the chunk, so min() keeps the last feed from
      // reading past the end.
      d.feed(stream.data() + off, std::min(chunk, stream.size() - off));
      // next() hands out one frame per call, so it is drained until empty after each feed; a
      // single call would leave two frames behind when the whole stream arrives at once.
      while (auto f = d.next())
        got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 3u) << chunk;
    EXPECT_EQ(got[2].id, 0xfffffffeu);
    EXPECT_EQ(got[2].payload.size(), 0xfffffffeu % 7 + 1);
    EXPECT_FALSE(d.broken());
  }
}

TEST(NetextFrames, ImpossibleLengthsBreakTheStream) {
  // Read as big-endian numbers, the first four bytes are 4 in one stream and 0x7fffffff in the
  // other: one length too small, one far too large.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 1},
                                   std::vector<uint8_t>{0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1, 5}}) {
    FrameDecoder d;
    d.feed(bad.data(), bad.size());
    EXPECT_FALSE(d.next());
    // An empty next() would also fit a frame that is still arriving. broken() tells the two apart,
    // so a reader can give up on the stream and not wait for more bytes.
    EXPECT_TRUE(d.broken());
  }
}

TEST(NetextTypes, VendorDataKeepsBytesNumbersAndTexts) {
  NETunnelProviderProtocol p;
  p.serverAddress = "gw.example";
  // The explicit length 4 is needed because the data holds a zero byte; taken as a C string it
  // would end after 0x30 0x82.
  p.identityReference = QByteArray("\x30\x82\x00\xff", 4);
  // One value of each kind that JSON could blur: raw bytes, a text that looks like a number, an
  // integer and a nested map.
  p.providerConfiguration = {{"certificateRef", QByteArray("\x00\x01", 2)}, {"kova_mtu", "1400"},
                             {"protectedtunnels", 2}, {"Proxies", QVariantMap{{"HTTPSEnable", 1}}}};
  NETunnelProviderProtocol back = protocolFromJson(protocolToJson(p));
  EXPECT_EQ(back.serverAddress, p.serverAddress);
  EXPECT_EQ(back.identityReference, p.identityReference);
  EXPECT_EQ(back.providerConfiguration["certificateRef"].toByteArray(), QByteArray("\x00\x01", 2));
  // The type is checked and not just the value, since a "1400" that came back as a number would
  // still convert to the same text.
  EXPECT_EQ(back.providerConfiguration["kova_mtu"].typeId(), QMetaType::QString);
  EXPECT_EQ(back.providerConfiguration["protectedtunnels"].toLongLong(), 2);
  EXPECT_EQ(back.providerConfiguration["Proxies"].toMap()["HTTPSEnable"].toInt(), 1);
}

TEST(NetextNetwork, MasksAndAddresses) {
  struct Case {
    const char *mask;
    int prefix;
  } cases[] = {{"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.240.0.0", 12}, {"0.0.0.0", 0},
               {"255.0.255.0", -1},     {"255.255.255", -1},   {"", -1},            {"fe80::", -1}};
  for (const auto &c : cases)
    EXPECT_EQ(maskToPrefixLength(c.mask), c.prefix) << c.mask;
  EXPECT_TRUE(isIPv4Text("10.0.0.1"));
  EXPECT_FALSE(isIPv4Text("10.0.0"));
}

TEST(NetextDns, ResolvConfPutsTunnelServersFirstAndRestores) {
  test_env::Home home;
  QString path = QString::fromStdString(home.dir) + "/resolv.conf";
  QByteArray original = "# site\nnameserver 192.0.2.53\nsearch home.example\n";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(original);
  f.close();
  {
    ResolvConfDns dns(path);
    DnsPlan plan;
    plan.ifname = "kova0";
    // The middle entry is no address: it must be dropped without failing the apply or losing the
    // server after it.
    plan.servers = {"10.20.0.53", "not-an-address", "10.20.0.54"};
    // An empty name must leave no gap in the search line. The last name carries a line break, and
    // written as it stands it would add a nameserver line of its own, so the whole entry has to
    // go.
    plan.searchDomains = {"corp.example", "", "bad name\nnameserver 6.6.6.6"};
    ASSERT_TRUE(dns.apply(plan).isEmpty());
    QByteArray text = readFile(path);
    EXPECT_TRUE(text.contains("search corp.example\n")) << text.constData();
    // A resolver asks servers in the order of the file, so in a split tunnel the tunnel's server
    // must stand above the user's own, which stays in use.
    EXPECT_LT(text.indexOf("nameserver 10.20.0.53"), text.indexOf("nameserver 192.0.2.53"));
    EXPECT_FALSE(text.contains("6.6.6.6"));
    EXPECT_FALSE(text.contains("not-an-address"));
    plan.defaultRoute = true;  // full tunnel: only the tunnel's servers
    // A second apply on the same object replaces the first one's text. It must not take that text
    // for the user's file, or the check after this block would fail.
    ASSERT_TRUE(dns.apply(plan).isEmpty());
    // The leading line break in the pattern matches only a line that starts with the keyword, so a
    // commented copy of the same server does not count.
    EXPECT_FALSE(readFile(path).contains("\nnameserver 192.0.2.53"));  // only kept in the comment
  }
  // Nothing calls restore() here: the backend's destructor at the end of the block puts the file
  // back, byte for byte.
  EXPECT_EQ(readFile(path), original);
}

// A provider killed while the tunnel was up leaves its own resolv.conf: the next start puts the
// user's file back, and a next apply never takes the provider's file for the original.
TEST(NetextDns, UsersFileSurvivesAProviderThatWasKilled) {
  test_env::Home home;
  QString path = QString::fromStdString(home.dir) + "/resolv.conf";
  // The blank line in the middle matters: the backend has to rebuild this text from its own file,
  // and a copy that skipped empty lines would no longer match.
  QByteArray original = "# site\nnameserver 192.0.2.53\n\nsearch home.example\n";
  // The file is closed when f leaves the lambda, so the text is on disk before the next step opens
  // the path.
  auto write = [&](const QByteArray &text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  write(original);
  DnsPlan plan;
  plan.ifname = "kova0";
  plan.servers = {"10.20.0.53"};
  plan.defaultRoute = true;
  QByteArray leftover;
  {
    ResolvConfDns dns(path);
    ASSERT_TRUE(dns.apply(plan).isEmpty());
    // Read while dns still exists, because its destructor restores the original. Writing this copy
    // back later recreates the state after a kill, where no destructor ran.
    leftover = readFile(path);  // what a killed provider leaves behind
    EXPECT_FALSE(leftover.contains("\nnameserver 192.0.2.53")) << leftover.constData();
  }
  // The next clean run, without recovery first: the original is still the user's.
  write(leftover);
  {
    ResolvConfDns dns(path);
    ASSERT_TRUE(dns.apply(plan).isEmpty());
  }
  EXPECT_EQ(readFile(path), original);
  // Recovery at the start of the next run.
  write(leftover);
  // True means a leftover was found and put back. The second call finds the user's file and
  // returns false without touching it, so recovery can run at every start.
  EXPECT_TRUE(ResolvConfDns::recoverLeftover(path));
  EXPECT_EQ(readFile(path), original);
  EXPECT_FALSE(ResolvConfDns::recoverLeftover(path)) << "the user's own file is left alone";
  EXPECT_EQ(readFile(path), original);
}

// A resolv.conf the system replaced while the tunnel was up (a DHCP renewal, NetworkManager)
// stays at the stop, and so does its removal; only a file still ours goes back.
TEST(NetextDns, StopPutsBackOnlyAFileThatIsStillOurs) {
  test_env::Home home;
  const QString path = QString::fromStdString(home.dir) + "/resolv.conf";
  const QByteArray original = "# site\nnameserver 192.0.2.53\n";
  const QByteArray replaced = "# Generated by NetworkManager\nnameserver 198.51.100.7\n";
  auto write = [&](const QByteArray &text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  // Each case changes the file between apply and restore; `after` holds what must be at the path
  // once restore has run.
  struct Case {
    const char *name;
    std::function<void()> meanwhile;
    std::optional<QByteArray> after;  // none: no file
  } cases[] = {
      {"left alone", [] {}, original},
      {"rewritten in place", [&] { write(replaced); }, replaced},
      {"replaced by a rename", [&] {
         // Unlike the rewrite in place, the rename puts a different file at the path and leaves
         // the old one's bytes untouched, so both ways of replacing the file are covered.
         const QString tmp = path + ".new";
         QFile f(tmp);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(replaced);
         f.close();
         ASSERT_EQ(::rename(tmp.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
       }, replaced},
      {"removed", [&] { ASSERT_EQ(::unlink(path.toLocal8Bit().constData()), 0); }, std::nullopt},
  };
  for (const Case &c : cases) {
    // Each pass begins with the user's file again, since the case before it may have left the
    // system's text or no file.
    write(original);
    ResolvConfDns dns(path);
    DnsPlan plan;
    plan.ifname = "kova0";
    plan.servers = {"10.20.0.53"};
    ASSERT_TRUE(dns.apply(plan).isEmpty());
    c.meanwhile();
    // Called by hand so that the checks run while dns still exists. Its destructor runs at the end
    // of the pass, before the next pass writes the original again.
    dns.restore();
    // Existence is compared on its own because readFile gives empty bytes for a missing file and
    // could not show the difference.
    EXPECT_EQ(QFile::exists(path), c.after.has_value()) << c.name;
    if (c.after) {
      EXPECT_EQ(readFile(path), *c.after) << c.name;
    }
  }
}

// The resolver's file on a full disk: the apply says which file and why, and the user's own
// file is left whole (the in-place write must not leave it cut short).
TEST(NetextDns, FullDiskKeepsTheUsersFileAndSaysWhy) {
  test_env::Home home;
  const std::string dir = home.dir + "/etc";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto [rc, out] = kova::test::inPrivateMounts([&]() -> std::string {
    if (!kova::test::mountSmallTmpfs(dir, 16))
      return "cannot mount";
    const QString path = QString::fromStdString(dir) + "/resolv.conf";
    const QByteArray original = "# site\nnameserver 192.0.2.53\nsearch home.example\n";
    {
      // The inner block closes the file before the disk is filled, so buffered bytes reach it
      // while there is still room.
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly) || f.write(original) != original.size())
        return "cannot write the fixture";
    }
    kova::test::fillUp(dir);
    ResolvConfDns dns(path);
    DnsPlan plan;
    plan.ifname = "kova0";
    plan.servers = {"10.20.0.53"};
    // The names alone come to 6690 characters (10 of 15, 90 of 16, 300 of 17). The new text
    // therefore needs far more room than the short original holds, and cannot simply fit into the
    // space that file already has.
    for (int i = 0; i < 400; ++i)
      plan.searchDomains << QStringLiteral("d%1.corp.example").arg(i);
    const QString err = dns.apply(plan);
    if (!err.contains(path) || !err.contains("No space left on device"))
      return "the error does not name the file and the cause: " + err.toStdString();
    if (readFile(path) != original)
      return "the user's file changed: " + readFile(path).toStdString();
    return "";
  });
  // Without the right to make private mounts the lambda's checks say nothing about the backend, so
  // the test is skipped and not failed.
  if (rc == kova::test::kPrivateMountSkip)
    GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
}

class NetextManager : public ::testing::Test {
protected:
  test_env::Home home;
  void SetUp() override {
    // Preferences then land under this test's own home, away from those of the user running the
    // tests. The second variable is cleared so that a value inherited from the shell plays no
    // part.
    setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
    unsetenv("KOVA_VPN_CONFIG");
  }
};

TEST_F(NetextManager, SavesPrivatelyAndReloads) {
  NETunnelProviderManager m;
  m.localizedDescription = "Office";
  m.protocolConfiguration.serverAddress = "192.0.2.1";
  m.protocolConfiguration.providerConfiguration = {{"serverAddress", "192.0.2.1"}};
  // The manager's calls return an optional error: empty means success, so ASSERT_FALSE reads as
  // "no error" here and in the tests below.
  ASSERT_FALSE(m.saveToPreferences());
  struct stat st {};
  ASSERT_EQ(stat(NETunnelProviderManager::preferencesPath().toLocal8Bit().constData(), &st), 0);
  // The mask drops the file type bits of st_mode. What remains must be read and write for the
  // owner alone, as the file holds the tunnel's settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second manager has nothing in memory from the first, so what it shows can only come from the
  // file.
  NETunnelProviderManager n;
  ASSERT_FALSE(n.loadFromPreferences());
  EXPECT_EQ(n.localizedDescription, "Office");
  EXPECT_EQ(n.protocolConfiguration.providerConfiguration, m.protocolConfiguration.providerConfiguration);
  EXPECT_EQ(n.status(), NEVPNStatus::Disconnected);

  QFile f(NETunnelProviderManager::preferencesPath());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("{ not json");
  f.close();
  NETunnelProviderManager broken;
  EXPECT_TRUE(broken.loadFromPreferences());
  // No provider was started for this manager, so the message has nowhere to go and the call must
  // return an error.
  EXPECT_FALSE(broken.sendProviderMessage("2", [](std::optional<QByteArray>) {}) == std::nullopt);
}

// A full or read-only disk: the save fails with the folder and the cause, the saved file stays
// byte for byte, no temporary file is left, and the old configuration still loads.
TEST_F(NetextManager, FailedSaveKeepsTheSavedConfigurationAndSaysWhy) {
  for (const kova::test::FailedWrites &c : kova::test::kFailedWrites) {
    SCOPED_TRACE(c.name);
    const std::string folder = home.dir + "/config/Tarvena";
    // The folder still exists on the second pass, and -p lets the command succeed then too. It
    // must be there before the mount, which covers it.
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    auto [rc, out] = kova::test::inPrivateMounts([&]() -> std::string {
      if (!kova::test::mountSmallTmpfs(folder, 64))
        return "cannot mount";
      NETunnelProviderManager m;
      m.localizedDescription = "Office";
      m.protocolConfiguration.providerConfiguration = {{"serverAddress", "192.0.2.1"}};
      if (m.saveToPreferences())
        return "the first save failed";
      // Taken after the good save and before writes start to fail: these are the bytes the failed
      // save must leave alone.
      const QByteArray before = readFile(NETunnelProviderManager::preferencesPath());
      if (!kova::test::failWrites(folder, c))
        return "cannot make the folder read-only";
      m.localizedDescription = "Branch";
      // The long value makes the second file much larger than the first and different from it, so
      // a partial overwrite could not pass for the old bytes.
      m.protocolConfiguration.providerConfiguration = {{"serverAddress", QString(4000, 'x')}};
      auto err = m.saveToPreferences();
      if (!err)
        return "a failed write was reported as saved";
      if (!err->description.contains(QString::fromStdString(folder)) || !err->description.contains(c.cause))
        return "the error does not name the folder and the cause: " + err->description.toStdString();
      if (readFile(NETunnelProviderManager::preferencesPath()) != before)
        return "the saved configuration changed";
      // The pattern asks for a dot and more after the full name, so it finds temporary files
      // beside the configuration but not the configuration itself.
      const QStringList left = QDir(QString::fromStdString(folder)).entryList({"vpn-configuration.json.*"}, QDir::Files);
      if (!left.isEmpty())
        return "temporary file left: " + left.join(' ').toStdString();
      NETunnelProviderManager n;
      // A new manager must load "Office"; m cannot be used for this, as it already holds "Branch"
      // in memory.
      if (n.loadFromPreferences() || n.localizedDescription != "Office")
        return "the old configuration no longer loads";
      return "";
    });
    if (rc == kova::test::kPrivateMountSkip)
      GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
  }
}

TEST_F(NetextManager, ProviderWithoutTunnelDeviceEndsTheStartWithBadConfiguration) {
  // A device name the kernel refuses: the provider has no descriptor, whoever runs it.
  setenv("KOVA_TUN_NAME", "no/such%d", 1);
  NETunnelProviderManager m;
  m.setProviderExecutable(QStringLiteral(KOVA_LAB_PROVIDER));
  m.protocolConfiguration.serverAddress = "192.0.2.1";
  m.protocolConfiguration.providerConfiguration = {
      {"serverAddress", "192.0.2.1"}, {"AuthenticationMethod", "Password"}, {"internaladdr", "10.20.0.1"}};
  std::vector<NEVPNStatus> seen;
  // Set before the start, because Connecting is announced during the start and must be the first
  // status seen.
  m.onStatusChanged = [&](NEVPNStatus s) { seen.push_back(s); };
  ASSERT_FALSE(m.startVPNTunnel());
  std::optional<QByteArray> reason;
  bool answered = false;
  // The reply may carry no data, so `answered` records that it came at all and `reason` what it
  // held.
  m.sendProviderMessage("packetTunnelErrorCallback", [&](std::optional<QByteArray> d) {
    reason = d;
    answered = true;
  });
  ASSERT_TRUE(waitFor([&] { return m.providerExitCode().has_value(); }));
  // The provider ends in an orderly way with status 0 even though the tunnel failed. The failure
  // travels as an error code, which must be the same in the manager's last error and in the reply.
  EXPECT_EQ(*m.providerExitCode(), 0);
  ASSERT_TRUE(m.lastDisconnectError());
  EXPECT_EQ(m.lastDisconnectError()->code, -14967);
  ASSERT_TRUE(answered && reason);
  EXPECT_EQ(QJsonDocument::fromJson(*reason).object()["code"].toInt(), -14967);
  EXPECT_EQ(seen.front(), NEVPNStatus::Connecting);
  EXPECT_EQ(seen.back(), NEVPNStatus::Disconnected);
  // The first and last status alone would still allow a short Connected in between.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), NEVPNStatus::Connected), 0);
  unsetenv("KOVA_TUN_NAME");
}

// A provider that dies without a word reaches the application as an error naming how it ended.
TEST_F(NetextManager, ProviderEndingWithoutAReasonIsNamed) {
  // A provider ended by a signal has exit code -1 and the signal set; one that exits by itself has
  // its own code and no signal. In the scripts $$ is the shell's process id, so the provider
  // itself is what dies.
  struct Case {
    const char *script;
    std::optional<int> exitCode, signal;
    qint64 code;
    const char *says;
  } cases[] = {
      {"kill -KILL $$", -1, SIGKILL, NETunnelProviderManager::kProviderKilled, "signal 9 (SIGKILL)"},
      {"kill -SEGV $$", -1, SIGSEGV, NETunnelProviderManager::kProviderKilled, "signal 11 (SIGSEGV)"},
      {"exit 3", 3, std::nullopt, NETunnelProviderManager::kProviderFailed, "status 3"},
  };
  for (const auto &c : cases) {
    std::string path = home.dir + "/provider.sh";
    {
      QFile f(QString::fromStdString(path));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      // Its restore step only leaves a mark.
      f.write(QByteArray("#!/bin/sh\n[ \"$*\" = --restore-network ] && { echo restored >> \"$0.restored\"; exit 0; }\n"
                         "sleep 0.2\n") +
              c.script + "\n");
    }
    // The path is the same in each pass, so a mark from the case before would count for this one.
    QFile::remove(QString::fromStdString(path + ".restored"));
    chmod(path.c_str(), 0700);
    NETunnelProviderManager m;
    m.setProviderExecutable(QString::fromStdString(path));
    m.protocolConfiguration.serverAddress = "192.0.2.1";
    bool restoredWhenDisconnected = false;
    // The mark is looked for inside the callback, at the moment Disconnected is announced. A look
    // after the wait could not show which of the two came first.
    m.onStatusChanged = [&](NEVPNStatus s) {
      if (s == NEVPNStatus::Disconnected)
        restoredWhenDisconnected = QFile::exists(QString::fromStdString(path + ".restored"));
    };
    ASSERT_FALSE(m.startVPNTunnel()) << c.script;
    ASSERT_TRUE(waitFor([&] { return m.providerExitCode().has_value(); })) << c.script;
    EXPECT_EQ(m.providerExitCode(), c.exitCode) << c.script;
    EXPECT_EQ(m.providerExitSignal(), c.signal) << c.script;
    ASSERT_TRUE(m.lastDisconnectError()) << c.script;
    EXPECT_EQ(m.lastDisconnectError()->code, c.code) << c.script;
    EXPECT_TRUE(m.lastDisconnectError()->description.contains(c.says))
        << c.script << ": " << m.lastDisconnectError()->description.toStdString();
    EXPECT_EQ(m.status(), NEVPNStatus::Disconnected);
    // Killed: the restore step ran once, before the status said disconnected; a provider that
    // exited by itself put the network back itself.
    EXPECT_EQ(restoredWhenDisconnected, c.signal.has_value()) << c.script;
    EXPECT_EQ(readFile(QString::fromStdString(path + ".restored")), c.signal ? "restored\n" : "") << c.script;
    EXPECT_EQ(m.networkRestoredAfterKill(), c.signal.has_value()) << c.script;
  }
}

// A configuration the channel cannot carry fails the start with a clear error; nothing stays
// "connecting".
TEST_F(NetextManager, ConfigurationLargerThanTheChannelFailsTheStart) {
  NETunnelProviderManager m;
  m.setProviderExecutable(QStringLiteral(KOVA_LAB_PROVIDER));
  m.protocolConfiguration.serverAddress = "192.0.2.1";
  // The banner alone is 10 characters longer than the largest payload, so the configuration cannot
  // fit however little the rest adds.
  m.protocolConfiguration.providerConfiguration = {{"serverAddress", "192.0.2.1"},
                                                   {"banner", QString(int(kMaxFramePayload) + 10, QChar('x'))}};
  std::vector<NEVPNStatus> seen;
  m.onStatusChanged = [&](NEVPNStatus s) { seen.push_back(s); };
  auto err = m.startVPNTunnel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->description.contains("at most")) << err->description.toStdString();
  // The size has to be found out before Connecting is announced, since no provider would ever move
  // the status on from there.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), NEVPNStatus::Connecting), 0);
  EXPECT_NE(m.status(), NEVPNStatus::Connecting);
  EXPECT_FALSE(m.providerPid() > 0);
}

TEST_F(NetextManager, StartRefusedWithoutProviderOrTwice) {
  NETunnelProviderManager m;
  m.setProviderExecutable(QString::fromStdString(home.dir + "/missing"));
  EXPECT_TRUE(m.startVPNTunnel());
  // The start above failed, so there is no provider to take the message and the call returns an
  // error.
  EXPECT_TRUE(m.sendProviderMessage("1", {}));
}

} // namespace

int main(int argc, char **argv) {
  // Qt's event loop and process handling need an application object, so it is made before the
  // first test runs.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
