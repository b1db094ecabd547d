// The web sign-on's addresses (gateway values encoded, nothing but a host and port taken from
// the address) and the cookies that may go back (the gateway's own host only).
#include "ui/websignon/sign_on_addresses.h"

#include <gtest/gtest.h>

using namespace kova::ui;

// Unencoded, the "&" in "Corp & Lab" would begin a second parameter and a "#" would cut the query
// short. An empty profile name is accepted, an empty address is not.
TEST(SignOnAddresses, StartAddressEncodesTheProfileNameAndRefusesAnythingButHostAndPort) {
  struct Case {
    const char *address;
    const char *profile;
    const char *expected; // "" : refused
  } cases[] = {
      {"vpn.example.test", "Corp", "https://vpn.example.test/kova/sso?vap=Corp"},
      {"127.0.0.1:8443", "Corp & Lab", "https://127.0.0.1:8443/kova/sso?vap=Corp%20%26%20Lab"},
      {"[2001:db8::1]:443", "a+b=c#d/e?f", "https://[2001:db8::1]:443/kova/sso?vap=a%2Bb%3Dc%23d%2Fe%3Ff"},
      {"vpn.example.test", "", "https://vpn.example.test/kova/sso?vap="},
      {"", "Corp", ""},
      {"evil.test/kova/sso?vap=x#", "Corp", ""},
      {"user@vpn.example.test", "Corp", ""},
      {"https://vpn.example.test", "Corp", ""},
      {"vpn.example.test:notaport", "Corp", ""},
      {"vpn example", "Corp", ""},
      {"vpn.example.test%2Fx", "Corp", ""},
      {"vpn.example.test\n", "Corp", ""},
  };
  for (const Case &c : cases) {
    const auto url = signOnStartUrl(QString::fromUtf8(c.address), QString::fromUtf8(c.profile));
    if (*c.expected == 0) {
      EXPECT_FALSE(url.has_value()) << c.address;
    } else {
      // Has to be an assertion that stops the test, because the next line dereferences the result.
      ASSERT_TRUE(url.has_value()) << c.address;
      // FullyEncoded is needed here: the default form decodes some escapes, such as %20 to a
      // space, and could hide missing encoding.
      EXPECT_EQ(url->toString(QUrl::FullyEncoded).toStdString(), c.expected) << c.address;
    }
  }
}

TEST(SignOnAddresses, OnlyTheExactEndAddressEndsTheSignOn) {
  const QString gateway = QStringLiteral("vpn.example.test:8443");
  // The row without a port fails because https then means 443 and not 8443. A query, a fragment or
  // a trailing slash is enough to refuse the address.
  struct Case {
    const char *url;
    bool end;
  } cases[] = {
      {"https://vpn.example.test:8443/kova/sso/parse", true},
      {"https://vpn.example.test:8443/kova/sso/parse?x=1", false},
      {"https://vpn.example.test:8443/kova/sso/parse/", false},
      {"https://vpn.example.test:8443/kova/sso/parse#top", false},
      {"https://vpn.example.test/kova/sso/parse", false},
      {"http://vpn.example.test:8443/kova/sso/parse", false},
      {"https://idp.example.test:8443/kova/sso/parse", false},
  };
  for (const Case &c : cases) EXPECT_EQ(isSignOnEnd(QUrl(QString::fromUtf8(c.url)), gateway), c.end) << c.url;
}

TEST(SignOnAddresses, OnlyTheGatewaysOwnCookiesGoBack) {
  auto cookie = [](const char *name, const char *domain) {
    QNetworkCookie c(name, "v");
    c.setDomain(QString::fromLatin1(domain));
    c.setPath(QStringLiteral("/kova/sso"));
    return c;
  };
  // The host must match exactly, apart from case and one leading dot. The ".example.test" cookie
  // is left out although a browser would send it to this gateway, because other hosts share that
  // domain.
  const QList<QNetworkCookie> jar{cookie("hostOnly", "vpn.example.test"), cookie("dotted", ".vpn.example.test"),
                                  cookie("upper", "VPN.example.test"), cookie("parent", ".example.test"),
                                  cookie("idp", "idp.example.test"), cookie("sub", "a.vpn.example.test"),
                                  cookie("noDomain", "")};
  // The address carries a port and cookie domains do not, so the port must be dropped before
  // comparing.
  const QVariantList own = gatewayCookies(jar, QStringLiteral("vpn.example.test:8443"));
  QStringList names;
  for (const QVariant &v : own) names << v.toMap().value(QStringLiteral("Name")).toString();
  EXPECT_EQ(names, (QStringList{"hostOnly", "dotted", "upper"}));
  // The jar's order is kept, so this is "hostOnly". On an empty list value(0) gives an empty map,
  // and the checks fail without a crash.
  const QVariantMap first = own.value(0).toMap();
  EXPECT_EQ(first.value(QStringLiteral("Value")).toString(), QStringLiteral("v"));
  EXPECT_EQ(first.value(QStringLiteral("Domain")).toString(), QStringLiteral("vpn.example.test"));
  EXPECT_EQ(first.value(QStringLiteral("Path")).toString(), QStringLiteral("/kova/sso"));
  // An address that is not a plain host and port gives no cookies at all, not the whole jar.
  EXPECT_TRUE(gatewayCookies(jar, QStringLiteral("bad/address")).isEmpty());
}
