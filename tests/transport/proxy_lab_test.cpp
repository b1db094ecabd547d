// The TCP 443 stream through an HTTP proxy: tinyproxy in its own namespace is the only way
// from the client to the test gateway; the stream must ask it for a tunnel (CONNECT), finish
// the handshake through it and carry IKE and ESP records both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/core/poll_event_loop.h"
#include "transport/proxy_lab.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/transport/ssl_stream.h"

using namespace kova::tunnel::transport;
using namespace kova::test;
using namespace std::chrono_literals;

TEST(Tcp443ProxyLab, StreamGoesThroughTinyproxyWithConnect) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  ProxyLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startTinyproxy()) << lab.proxyLog();
  EchoGateway gw(lab.gateway);

  // The proxy as the connection's settings carry it.
  const kova::tunnel::ConfigDict settings{{"HTTPSEnable", 1}, {"HTTPSProxy", "192.0.2.1"}, {"HTTPSPort", 8888}};
  const auto hp = sslProxyFromSettings(settings);
  ASSERT_TRUE(hp.has_value());

  std::vector<DataPacket::Kind> back;
  int openRc = -1, directRc = -1;
  std::string openError;
  std::thread cl([&] {
    if (!lab.client.enter()) return;
    SslStream direct;
    directRc = direct.open(ProxyLab::kGateway, 443, 1000ms);  // no way there without the proxy
    SslStream s;
    openRc = s.open(ProxyLab::kGateway, 443, 5000ms, &*hp);
    if (openRc != 0) {
      openError = s.error() ? s.error() : "";
      return;
    }
    kova::platform::PollEventLoop loop;
    s.attach(loop, [&](const DataPacket &p) { back.push_back(p.kind); }, [](int32_t, const char *) {});
    const auto ikePkt = udpPacket(200, false, ProxyLab::kGateway), espPkt = udpPacket(300, true, ProxyLab::kGateway);
    s.send(ikePkt.data(), ikePkt.size());
    s.send(espPkt.data(), espPkt.size());
    loop.runUntil([&] { return back.size() >= 2; }, 5000ms);
    s.close();
  });
  cl.join();
  gw.stop();
  lab.stopPrograms();

  EXPECT_NE(directRc, 0);
  EXPECT_EQ(openRc, 0) << openError;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], DataPacket::Ike);
  EXPECT_EQ(back[1], DataPacket::Esp);
  EXPECT_EQ(lab.gatewayConnects(), 1u) << lab.proxyLog();
}
