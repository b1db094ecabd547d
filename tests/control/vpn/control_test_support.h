// Shared pieces of the VPN control tests: in-memory settings, an empty keychain, the profile
// services and VPN manager over them, and a gateway profile (XML) in a few variants.
#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>

#include "app/bus/message.h"
#include "app/bus/message_types.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "profile/model/profile_services.h"

namespace kova::control::test {

// Encrypted with the test key material (tunnel/test_env.h): "MyPresharedKey!!" and
// "aes-psk-value".
constexpr const char *kPsk3des = "0102030405060708a37e8c7bc83728aa18f82d2729539224";
constexpr const char *kPskAes = "101112131415161718191a1b1c1d1e1fa3742af76764c22d86859dfc8234bbf0";

class MemorySettings final : public kova::profile::SettingsStore {
public:
  QVariant value(const QString &key) const override { return values.value(key); }
  bool setValue(const QString &key, const QVariant &v) override {
    values[key] = v;
    return true;
  }
  bool remove(const QString &key) override { return values.remove(key) > 0; }
  void sync() override {}
  QVariantMap values;
};

class NoSecrets final : public kova::profile::SecretStore {
public:
  bool save(const QString &, const QString &, const QString &, QString *) override { return true; }
  ReadResult read(const QString &, const QString &) override { return {ReadStatus::NotFound, {}, {}}; }
  bool remove(const QString &, const QString &, QString *) override { return true; }
};

// Profile services over in-memory settings and the empty keychain, their folders in `dir`.
inline void installMemoryProfileServices(const QString &dir) {
  kova::profile::ProfileServices s;
  s.secrets = std::make_shared<NoSecrets>();
  s.userDefaults = std::make_shared<MemorySettings>();
  s.sharedDefaults = std::make_shared<MemorySettings>();
  s.appSupportDirectory = dir;
  s.profileDirectory = dir + "/Tarvena";
  kova::profile::installProfileServices(s);
}

// A manager that starts `provider` with no delays and no privilege check.
inline ZarvoVPNManager::Options immediateManagerOptions(const QString &provider,
                                                        kova::profile::SettingsStore *userDefaults) {
  ZarvoVPNManager::Options o;
  o.providerExecutable = provider;
  o.userDefaults = userDefaults;
  o.reloadDelayMs = 0;
  o.restartDelayMs = 0;
  o.checkProviderPrivileges = false;
  return o;
}

// The service's request to get ready to connect with the stored profile of that name.
inline kova::app::Message prepareForConnect(const QString &profileName) {
  kova::app::Message m = kova::app::Message::messageWithType(kova::app::msg::kVPNPrepareForConnect);
  m.setItem(kova::app::msg::kKovaProfileNameParameter, profileName);
  return m;
}

struct Fixture {
  const char *name;
  int ikeVersion;        // the version of the profile's first IKE set (the wanted one)
  const char *ikev2Auth; // "kova_ikev2_auth"
  const char *authType;  // the default authentication profile's type
  bool withPsk;
  bool savePasswords;
};

// A profile in the gateway's XML with two IKE and IPsec sets; the first set has the wanted
// version.
inline QString profileXml(const Fixture &f) {
  const QString psk = f.withPsk ? QString::fromLatin1(kPsk3des) : QString();
  return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<kova_profile>
  <name>Lab</name>
  <enablefips>FALSE</enablefips>
  <dns_suffix_list>corp.example.com</dns_suffix_list>
  <client_netmask>255.255.255.0</client_netmask>
  <kova_enable_ikev2>%1</kova_enable_ikev2>
  <kova_enable_suiteb>no</kova_enable_suiteb>
  <kova_ikev2_auth>%2</kova_ikev2_auth>
  <kova_cc_log_enable>true</kova_cc_log_enable>
  <enableocsp>Yes</enableocsp>
  <ocsp_fallback>0</ocsp_fallback>
  <kova_mtu>1400</kova_mtu>
  <tos_dscp>46</tos_dscp>
  <login>
    <kova_max_timeout>720</kova_max_timeout>
    <kova_split_tunneling>1</kova_split_tunneling>
    <kova_save_passwords>%3</kova_save_passwords>
  </login>
  <num_rdns>1</num_rdns>
  <rdns><rdn><rdn_cn>gw.lab.test</rdn_cn></rdn></rdns>
  <ike>
    <ike_version>%4</ike_version>
    <encryption>AES_CBC</encryption>
    <hash>SHA2_256</hash>
    <authentication>PRE_SHARED</authentication>
    <group>MODP_2048</group>
    <lifetime>14400</lifetime>
    <keylen>32</keylen>
    <psk_encrypted>%5</psk_encrypted>
    <ak_psk_encrypted></ak_psk_encrypted>
  </ike>
  <ike>
    <ike_version>%6</ike_version>
    <encryption>3DES_CBC</encryption>
    <hash>SHA</hash>
    <group>MODP_1024</group>
    <lifetime>86400</lifetime>
  </ike>
  <ipsec>
    <mapname>lab-map</mapname>
    <map_number>10</map_number>
    <group_type>MODP_2048</group_type>
    <lifetime>3600</lifetime>
    <num_transforms>2</num_transforms>
    <transform_sets>
      <transform_set><name>ts-aes256</name><encryption>esp-aes256</encryption><hash>esp-sha-hmac</hash></transform_set>
      <transform_set><name>ts-3des</name><encryption>esp-3des</encryption><hash>esp-md5-hmac</hash></transform_set>
    </transform_sets>
  </ipsec>
  <ipsec>
    <mapname>other-map</mapname>
    <map_number>20</map_number>
    <lifetime>7200</lifetime>
    <num_transforms>1</num_transforms>
    <transform_sets>
      <transform_set><name>ts-gcm</name><encryption>esp-aes256-gcm</encryption><hash>esp-aes-gcm</hash></transform_set>
    </transform_sets>
  </ipsec>
  <num_auth_profiles>1</num_auth_profiles>
  <auth_profiles><auth_profile><name>staff</name><description>Staff</description><auth_type>%7</auth_type></auth_profile></auth_profiles>
  <num_controllers>1</num_controllers>
  <controllers><controller><address>192.0.2.1</address><internal_ip>10.20.0.1</internal_ip><description>Lab</description></controller></controllers>
  <num_split_tunnels>1</num_split_tunnels>
  <split_tunnels><split_tunnel><address>10.20.0.0</address><netmask>255.255.255.0</netmask></split_tunnel></split_tunnels>
  <num_dst_traffic_block_selectors>1</num_dst_traffic_block_selectors>
  <dst_traffic_block><dst_traffic><block_address>10.20.0.99</block_address><block_mask>255.255.255.255</block_mask></dst_traffic></dst_traffic_block>
</kova_profile>
)")
      .arg(f.ikeVersion == 2 ? QStringLiteral("TRUE") : QStringLiteral("FALSE"), QString::fromLatin1(f.ikev2Auth),
           f.savePasswords ? QStringLiteral("1") : QStringLiteral("0"), QString::number(f.ikeVersion), psk,
           QString::number(f.ikeVersion == 2 ? 1 : 2), QString::fromLatin1(f.authType));
}


} // namespace kova::control::test
