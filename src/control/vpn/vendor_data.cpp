/*
 * Flattens a VPN profile, the user defaults and the plugin version into one map of vendor keys,
 * and reads a few answers back out of such a map. buildVendorData runs the Builder's sections in a
 * fixed order, all writing into the same map. The IKE section picks one attribute set, and its
 * index also selects the IPsec set. It is the section that can fail: the later ones are then
 * skipped, and the caller gets the keys written so far together with the reason.
 */
#include "control/vpn/vendor_data.h"

#include "profile/model/kova_profile.h"
#include "profile/model/profile_services.h"
#include "profile/model/profile_text.h"
#include "support/foundation/masked_dump.h"
#include "support/vendordata/vendor_data_keys.h"

namespace kova::control {

namespace vd = kova::vendordata;
using kova::profile::AuthProfile;
using kova::profile::KovaProfile;
using kova::profile::profileTextInteger;
using kova::profile::profileValueIsTrue;

namespace {

// Builds the key of one element of a numbered family. Callers count from 1, so the first tunnel's
// address is the kTunnelAddr key followed by "1".
QString member(std::string_view family, qsizetype index) { return vendorKey(family) + QString::number(index); }
QString decimal(long long v) { return QString::number(v); }
QString flag(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

// Present and not empty: the text; otherwise none.
std::optional<QString> textOf(const QVariant &v) {
  // Callers use none to leave a key out, so an absent value and an empty one look the same in the
  // map. A number 0 is the text "0" and is kept.
  if (!v.isValid() || v.isNull())
    return std::nullopt;
  QString s = v.toString();
  if (s.isEmpty())
    return std::nullopt;
  return s;
}

// Carries the reason from ike() up to buildVendorData, which turns it into the result's failure
// text.
struct BuildFailure {
  QString reason;
};

// Collects the keys for one build. It holds references to the profile and the inputs, so both must
// outlive it.
class Builder {
public:
  Builder(const KovaProfile &p, const VendorDataInputs &in) : p_(p), in_(in) {}

  void set(std::string_view key, const QVariant &value) { data.insert(vendorKey(key), value); }
  void setText(std::string_view key, const std::optional<QString> &value) {
    if (value)
      set(key, *value);
  }
  void remove(std::string_view key) { data.remove(vendorKey(key)); }

  // A stored but empty setting is treated like a missing one and gives the fallback, so these keys
  // always have a value.
  QString userDefault(const char *key, const char *fallback) const {
    if (in_.userDefaults)
      if (auto v = textOf(in_.userDefaults->value(QString::fromLatin1(key))))
        return *v;
    return QString::fromLatin1(fallback);
  }

  void general() {
    // A profile without a default gateway is no failure here; both address keys are just left out.
    if (auto c = p_.defaultController()) {
      setText(vd::kInternalAddr, textOf(c->internal_ip));
      setText(vd::kServerAddress, textOf(c->external_ip()));
    }
    setText(vd::kVPNPluginVersion, textOf(in_.pluginVersion));
    setText(vd::kMaxSessionTime, textOf(p_.loginAttributes().value(QStringLiteral("kova_max_timeout"))));
    set(vd::kLogLevel, userDefault("LogLevel", "5"));
    set(vd::kDPDCheckTimerInterval, userDefault("DPDCheckTimerInterval", "10"));
    set(vd::kDPDPingRetryCount, userDefault("DPDPingRetryCount", "7"));
    setText(vd::kDnsSuffix, textOf(p_.getAttributeForKey(QStringLiteral("dns_suffix_list"))));
    set(vd::kOnDemandEnabled, p_.connectOnDemand());
    // Flags are written as the integers the engine reads, decided by the profile's truth
    // test, so "true" means on in both processes.
    flagAttribute(vd::kEnableFips, "enablefips");
    flagAttribute(vd::kEnableKovaCCLog, "kova_cc_log_enable");
    setText(vd::kKovaMtu, textOf(p_.getAttributeForKey(QStringLiteral("kova_mtu"))));
    setText(vd::kTosDscp, textOf(p_.getAttributeForKey(QStringLiteral("tos_dscp"))));
    setText(vd::kClientNetmask, textOf(p_.getAttributeForKey(QStringLiteral("client_netmask"))));
  }

  // Three outcomes: an absent or empty attribute writes no key, a present one writes "1" or "0".
  // Absence therefore stays distinguishable from a setting that is switched off.
  void flagAttribute(std::string_view key, const char *attribute) {
    QVariant v = p_.getAttributeForKey(QString::fromLatin1(attribute));
    if (v.typeId() == QMetaType::Bool || textOf(v))
      set(key, flag(profileValueIsTrue(v)));
  }

  bool suiteB() const { return profileValueIsTrue(p_.getAttributeForKey(QStringLiteral("kova_enable_suiteb"))); }

  void ike() {
    const QVariantList sets = p_.ikeAttributes();
    if (sets.isEmpty())
      throw BuildFailure{QStringLiteral("Invalid IKE Attributes in VPN profile: "
                                        "Failed to find valid ike attribute set in VPN profile")};
    // The first set of the wanted version wins; with no match the last set is taken. For versions
    // 1, 2 with IKEv2 on, index 1 is chosen. For versions 1, 1 it is also index 1, but the
    // connection is then version 1.
    const int wanted = profileValueIsTrue(p_.getAttributeForKey(QStringLiteral("kova_enable_ikev2"))) ? 2 : 1;
    qsizetype chosen = sets.size() - 1;
    for (qsizetype i = 0; i < sets.size(); ++i) {
      if (profileTextInteger(sets[i].toMap().value(QStringLiteral("ike_version")).toString()) == wanted) {
        chosen = i;
        break;
      }
    }
    // This local hides the set() methods, which is why the calls below are written with this->.
    const QVariantMap set = sets[chosen].toMap();
    // Read from the chosen set and not from the wanted version, since the fallback may have picked
    // a set of the other version. Everything below follows this value.
    const int version = int(profileTextInteger(set.value(QStringLiteral("ike_version")).toString()));
    set_version = version;
    this->set(vd::kIkeVersion, decimal(version));
    this->set(vd::kKovaEncryptionAlgorithm,
              decimal(KovaProfile::IKEEncryptionAlgorithmValue(&set, version == 2, suiteB())));
    if (auto a = textOf(set.value(QStringLiteral("authentication"))))
      this->set(vd::kIKEAuthentication, decimal(KovaProfile::getIKEAuthenticationValue(*a)));
    this->set(vd::kKovaHashAlgorithm,
              decimal(KovaProfile::getIKEHashAlgorithmValue(set.value(QStringLiteral("hash")).toString(), version)));
    const QString group = set.value(QStringLiteral("group")).toString();
    const int dh = KovaProfile::getIKEDHGrouphmValue(group);
    // A negative number means the group name is unknown. The keys written up to here stay in the
    // map when this throws.
    if (dh < 0)
      throw BuildFailure{QStringLiteral("Unknown Diffie-Hellman group \"%1\" in the IKE settings of the VPN profile")
                             .arg(group)};
    this->set(vd::kKovaDHGroupType, decimal(dh));
    setText(vd::kIkeLifeTime, textOf(set.value(QStringLiteral("lifetime"))));
    setText(vd::kIsHexPsk, textOf(set.value(QStringLiteral("ishex_psk"))));

    bool hasPsk = false;
    if (version == 2) {
      this->set(vd::kEnableSuiteB, flag(suiteB()));
    } else {
      // At most one pre-shared key is written: "psk_encrypted" comes first and "ak_psk_encrypted"
      // is used only when that is empty. For version 2 neither is read, so hasPsk stays false.
      if (auto psk = textOf(set.value(QStringLiteral("psk_encrypted")))) {
        this->set(vd::kPskEncrypted, *psk);
        hasPsk = true;
      } else if (auto akPsk = textOf(set.value(QStringLiteral("ak_psk_encrypted")))) {
        this->set(vd::kAkPskEncrypted, *akPsk);
        hasPsk = true;
      }
    }
    QString code, method;
    // Version 1 is decided by the presence of a pre-shared key, otherwise by "kova_ikev2_auth",
    // where any value but 26 or 13 falls back to code 2 with a certificate. The method text
    // written here is what vpnAuthenticationType later reads.
    if (version == 1) {
      code = hasPsk ? QStringLiteral("1") : QStringLiteral("2");
      method = hasPsk ? QStringLiteral("Password") : QStringLiteral("Certificate");
    } else {
      const long long eap = profileTextInteger(p_.getAttributeForKey(QStringLiteral("kova_ikev2_auth")).toString());
      if (eap == 26) {
        code = QStringLiteral("26");
        method = QStringLiteral("Password");
      } else if (eap == 13) {
        code = QStringLiteral("13");
        method = QStringLiteral("Certificate");
      } else {
        code = QStringLiteral("2");
        method = QStringLiteral("Certificate");
      }
    }
    this->set(vd::kAuthentication, code);
    this->set(vd::kAuthenticationMethod, method);
    // Web sign-on switches password saving off whatever the profile says, in step with
    // credentials(), which drops the password in that case.
    this->set(vd::kIsSavePasswordEnabled, flag(p_.isSavePasswordEnabled() && !webSignOn()));

    transforms();
    const QVariantList ipsec = p_.ipsecAttributes();
    // IKE and IPsec sets are paired by position. If IKE set 1 was chosen and the profile lists a
    // single IPsec set, index 1 has no partner and the build fails.
    if (chosen >= ipsec.size())
      throw BuildFailure{QStringLiteral("Invalid IPSEC Attributes in VPN profile: "
                                        "Failed to find valid ipsec attribute set for corresponding ike in VPN profile")};
    ipsecSet(ipsec[chosen].toMap());
  }

  void transforms() {
    std::uint32_t value = 0;
    // Runs over all IPsec sets, not only the chosen one, and feeds the running value into each
    // call so that the result covers every set. Without sets it stays 0.
    for (const QVariant &s : p_.ipsecAttributes())
      value = KovaProfile::getIpSecTransformValue(s.toMap().value(QStringLiteral("transform_sets")).toList(),
                                                 p_.isFipsEnabled(), value);
    set(vd::kTransforms, decimal(value));
  }

  void ipsecSet(const QVariantMap &s) {
    setText(vd::kMapName, textOf(s.value(QStringLiteral("mapname"))));
    setText(vd::kMapNumber, textOf(s.value(QStringLiteral("map_number"))));
    if (auto g = textOf(s.value(QStringLiteral("group_type")))) {
      // The engine reads the PFS group as a group number: a group name becomes its number,
      // a number stays; anything else is left out (no PFS, as the engine would read it).
      const int pfs = KovaProfile::getIKEDHGrouphmValue(*g);
      bool numeric = false;
      // Tried only when the group lookup fails; trimming lets a number with blanks around it still
      // count.
      const int asNumber = g->trimmed().toInt(&numeric);
      if (pfs >= 0)
        set(vd::kEnablePfs, decimal(pfs));
      else if (numeric && asNumber >= 0)
        set(vd::kEnablePfs, decimal(asNumber));
    }
    setText(vd::kIPSecLifeTime, textOf(s.value(QStringLiteral("lifetime"))));
    setText(vd::kNumTransforms, textOf(s.value(QStringLiteral("num_transforms"))));
    const QVariantList ts = s.value(QStringLiteral("transform_sets")).toList();
    const long long n = profileTextInteger(s.value(QStringLiteral("num_transforms")).toString());
    // Bounded by the declared count and by the list, so ts[i - 1] stays in range: a count of 3
    // with two entries writes members 1 and 2.
    for (qsizetype i = 1; i <= n && i <= ts.size(); ++i) {
      const QVariantMap t = ts[i - 1].toMap();
      set(member(vd::kTransformName, i), t.value(QStringLiteral("name")).toString());
      set(member(vd::kTransformEncryption, i),
          decimal(KovaProfile::getIPSECEncryptionAlgorithmValue(t.value(QStringLiteral("encryption")).toString())));
      set(member(vd::kTransformHash, i),
          decimal(KovaProfile::getIPSECHashAlgorithmValue(t.value(QStringLiteral("hash")).toString())));
    }
    flagAttribute(vd::kEnableOcsp, "enableocsp");
    flagAttribute(vd::kOcspFallback, "ocsp_fallback");
  }

  // Takes a finished key, such as one from member(). The other overload passes its name through
  // vendorKey first.
  void set(const QString &key, const QVariant &value) { data.insert(key, value); }

  bool webSignOn() const {
    auto a = p_.defaultAuthProfile();
    return a && a->profileType == AuthProfile::kTypeSaml;
  }

  void splitTunnels() {
    const bool split = profileValueIsTrue(p_.loginAttributes().value(QStringLiteral("kova_split_tunneling")));
    set(vd::kSplitEnabled, flag(split));
    // The raw entry is looked at because the list alone cannot tell a missing entry from an empty
    // one: with splitting on, an empty list writes a count of 0, a missing entry writes no count.
    const QVariant raw = p_.profile().value(QStringLiteral("split_tunnels"));
    if (!split || !raw.isValid()) {
      remove(vd::kProtectedTunnels);
      return;
    }
    const QVariantList list = p_.splitTunnels();
    for (qsizetype i = 0; i < list.size(); ++i) {
      const QVariantMap e = list[i].toMap();
      set(member(vd::kTunnelAddr, i + 1), e.value(QStringLiteral("address")).toString());
      set(member(vd::kTunnelMask, i + 1), e.value(QStringLiteral("netmask")).toString());
    }
    set(vd::kProtectedTunnels, decimal(list.size()));
  }

  void credentials() {
    setText(vd::kXAuthUserName, textOf(p_.userName()));
    if (p_.isSavePasswordEnabled()) {
      // With saving on but no stored password, the key stays absent and only the user name is
      // handed over.
      if (auto pw = p_.encryptedPassword(); pw && !pw->isEmpty())
        set(vd::kXAuthPassword, *pw);
    } else {
      remove(vd::kXAuthPassword);
    }
    // Comes last so that web sign-on overrides a saved password set just above.
    if (webSignOn())
      remove(vd::kXAuthPassword);
  }

  void blockSelectors() {
    // Tests for the key itself: a present but empty list still writes a count of 0, while a
    // missing one leaves the count out.
    if (!p_.profile().contains(QStringLiteral("dst_traffic_block"))) {
      remove(vd::kNumberOfBlockSelectors);
      return;
    }
    const QVariantList list = p_.dstBlockSelectors();
    for (qsizetype i = 0; i < list.size(); ++i) {
      const QVariantMap e = list[i].toMap();
      set(member(vd::kBlockSelectorAddress, i + 1), e.value(QStringLiteral("block_address")).toString());
      set(member(vd::kBlockSelectorMask, i + 1), e.value(QStringLiteral("block_mask")).toString());
    }
    set(vd::kNumberOfBlockSelectors, decimal(list.size()));
  }

  void rdns() {
    // Follows the same rule as the block selectors for a missing and an empty list.
    if (!p_.profile().contains(QStringLiteral("rdns"))) {
      remove(vd::kNumberOfRDNS);
      return;
    }
    const QVariantList list = p_.rdnsAttributes();
    for (qsizetype i = 0; i < list.size(); ++i) {
      const QVariantMap e = list[i].toMap();
      set(member(vd::kRdnCn, i + 1), e.value(QStringLiteral("rdn_cn")).toString());
      set(member(vd::kRdnO, i + 1), e.value(QStringLiteral("rdn_o")).toString());
      set(member(vd::kRdnOu, i + 1), e.value(QStringLiteral("rdn_ou")).toString());
      set(member(vd::kRdnC, i + 1), e.value(QStringLiteral("rdn_c")).toString());
    }
    set(vd::kNumberOfRDNS, decimal(list.size()));
  }

  void ppk() {
    // The id and the value are of use only as a pair, so if either is empty neither is written.
    if (p_.ppkId().isEmpty() || p_.ppkValue().isEmpty())
      return;
    set(vd::kPpkId, p_.ppkId());
    set(vd::kPpkVal, p_.ppkValue());
  }

  QVariantMap data;
  int set_version = 0;

private:
  const KovaProfile &p_;
  const VendorDataInputs &in_;
};

} // namespace

// Check failure before using data: after a failure the map is partial, with the general keys and
// perhaps some IKE ones, but no tunnels, credentials or selectors.
VendorDataBuild buildVendorData(const KovaProfile &profile, const VendorDataInputs &inputs) {
  Builder b(profile, inputs);
  VendorDataBuild out;
  try {
    b.general();
    b.ike();
    b.splitTunnels();
    b.credentials();
    b.blockSelectors();
    b.rdns();
    b.ppk();
  } catch (const BuildFailure &f) {
    out.failure = f.reason;
  }
  // Placed after the catch so that the partial map is returned on failure too.
  out.data = std::move(b.data);
  return out;
}

// Gives 2 for a certificate, 1 for a password and 0 for an unknown method. A missing key counts as
// password, so 0 means that a method was present but not recognised. These are not the codes
// stored under kAuthentication.
int vpnAuthenticationType(const QVariantMap &vendorData) {
  const QString key = vendorKey(vd::kAuthenticationMethod);
  if (!vendorData.contains(key))
    return 1;
  const QString m = vendorData.value(key).toString();
  if (m.compare(QLatin1String("Certificate"), Qt::CaseInsensitive) == 0)
    return 2;
  if (m.compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0)
    return 1;
  return 0;
}

std::optional<int> ikeVersion(const QVariantMap &vendorData) {
  const QString key = vendorKey(vd::kIkeVersion);
  if (!vendorData.contains(key))
    return std::nullopt;
  return int(profileTextInteger(vendorData.value(key).toString()));
}

// Empty for a missing version as well as for one other than 1 or 2, as an empty optional equals
// neither number.
QString ikeVersionString(const QVariantMap &vendorData) {
  auto v = ikeVersion(vendorData);
  if (v == 1 || v == 2)
    return QString::number(*v);
  return {};
}

QString vendorDataLogText(const QVariantMap &vendorData) {
  // The map can hold the password, the pre-shared key and the PPK value, so it must go through the
  // masking before it reaches a log.
  return QStringLiteral("Vendor Data - ") + kova::foundation::maskedDescription(vendorData);
}

} // namespace kova::control
