// The overview's facts about the host: interface addresses, the certificates
// the reverse proxy obtained, the certificate in use and the local CA.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <memory>

#include "appliance/manager/network.h"
#include "common/text.h"
#include "common/time.h"

namespace kestrelon::appliance::manager {

namespace {

namespace fs = std::filesystem;

// Returns the text of the subject's or issuer's last CN entry as UTF-8. The loop continues the
// index search from the previous hit until none is left. The result is empty when there is no
// name, no CN, or the conversion fails.
std::string CommonName(X509_NAME* name) {
  if (name == nullptr) return {};
  // The last CN attribute, as a certificate library that fills one field
  // from the sequence would keep.
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Converts notAfter to a broken-down UTC time, then to seconds with timegm (which does not apply
// the local zone), and formats that as RFC 3339.
std::optional<std::string> NotAfter(const X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  const time_t secs = timegm(&tm);
  return FormatRFC3339(Instant(std::chrono::seconds(secs)));
}

// DNS names and IP addresses are gathered separately so that all DNS names come before all IPs in
// the result. With no SAN extension the result is empty.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      // Only 4-byte (IPv4) and 16-byte (IPv6) addresses are formatted; any other length leaves buf
      // empty and the entry is skipped.
      char buf[INET6_ADDRSTRLEN] = {0};
      const int len = ASN1_STRING_length(s);
      if (len == 4) {
        inet_ntop(AF_INET, ASN1_STRING_get0_data(s), buf, sizeof buf);
      } else if (len == 16) {
        inet_ntop(AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
      }
      if (buf[0] != '\0') ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

// Names at one level of a directory, sorted; directories only when wanted.
std::vector<std::string> SortedNames(const fs::path& dir, bool dirsOnly) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory error ends the listing quietly and the names read so far are kept, so a missing
  // directory yields an empty list. Entries whose type cannot be read count as non-directories.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (dirsOnly && !it->is_directory(ec)) continue;
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// D/data/caddy/certificates/*/*/*.crt in lexical order.
std::vector<std::string> CertificateFiles(const DataDir& dir) {
  std::vector<std::string> out;
  const fs::path root(dir.CertificatesDir());
  // Three levels, each sorted, so the order is stable across calls whatever order the filesystem
  // returns.
  for (const auto& a : SortedNames(root, true)) {
    for (const auto& b : SortedNames(root / a, true)) {
      for (const auto& c : SortedNames(root / a / b, false)) {
        if (HasSuffix(c, ".crt")) out.push_back((root / a / b / c).string());
      }
    }
  }
  return out;
}

Json Names(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

}  // namespace

// Decodes only the first PEM block and parses its bytes as DER. The PEM buffers are freed before
// the parse result is checked, and the certificate is owned from then on. A certificate whose
// notAfter cannot be converted is treated as unparsable.
std::optional<CertificateInfo> ParseFirstCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  const unsigned char* p = data;
  // d2i_X509 advances p past the bytes it reads, which is why it works on a copy and not on data,
  // which must still be freed.
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (cert == nullptr) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> owned(cert, &X509_free);
  auto notAfter = NotAfter(cert);
  if (!notAfter) return std::nullopt;
  CertificateInfo info;
  info.names = SubjectAltNames(cert);
  info.subjectCN = CommonName(X509_get_subject_name(cert));
  info.issuerCN = CommonName(X509_get_issuer_name(cert));
  info.notAfter = *notAfter;
  return info;
}

// Keeps IPv4 entries only and drops loopback and container-bridge interfaces.
std::vector<InterfaceAddress> ListInterfaceAddresses() {
  std::vector<std::pair<unsigned, InterfaceAddress>> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = a->ifa_name;
    if (HasPrefix(name, "docker") || HasPrefix(name, "br-") || HasPrefix(name, "veth")) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    int prefix = 0;
    if (a->ifa_netmask != nullptr) {
      prefix = std::popcount(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
    }
    found.push_back({if_nametoindex(a->ifa_name), {name, std::string(buf) + "/" + std::to_string(prefix)}});
  }
  freeifaddrs(list);
  // The sort is stable by interface index, so several addresses on one interface keep the order
  // getifaddrs gave them. A name whose index cannot be found gets 0 and sorts first.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<InterfaceAddress> out;
  for (auto& [index, a] : found) out.push_back(std::move(a));
  return out;
}

// Hostname and SNI come from the runtime env file, and the domain from the appliance env file.
// Unreadable or unparsable certificate files are left out of the list rather than failing the
// overview.
Json NetworkOverview(const DataDir& dir) {
  const EnvMap runtime = ReadEnvFile(dir.RuntimeEnv());
  const EnvMap site = ReadEnvFile(dir.ApplianceEnv());
  Json out = Json::object();
  out["hostname"] = EnvValue(runtime, "BRINDLEMAR_HOSTNAME");
  out["domain"] = EnvValue(site, "BRINDLEMAR_DOMAIN");
  out["default_sni"] = EnvValue(runtime, "BRINDLEMAR_DEFAULT_SNI");
  out["site_addresses"] = EnvValue(runtime, "BRINDLEMAR_SITE_ADDRESSES");

  Json interfaces = Json::array();
  for (const auto& a : ListInterfaceAddresses()) {
    Json e = Json::object();
    e["interface"] = a.interface;
    e["address"] = a.address;
    interfaces.push_back(std::move(e));
  }
  out["interfaces"] = std::move(interfaces);

  Json certificates = Json::array();
  for (const auto& path : CertificateFiles(dir)) {
    auto text = ReadWholeFile(path);
    if (!text) continue;
    auto info = ParseFirstCertificate(*text);
    if (!info) continue;
    Json e = Json::object();
    e["names"] = Names(info->names);
    e["issuer"] = info->issuerCN;
    e["not_after"] = info->notAfter;
    certificates.push_back(std::move(e));
  }
  out["certificates"] = std::move(certificates);

  const bool caAvailable = PathExists(dir.LocalCARoot());
  Json current = Json::object();
  // Three cases: no custom certificate means the local CA is in use; a custom file that does not
  // parse is flagged unreadable; otherwise its details are shown.
  if (auto custom = ReadWholeFile(dir.CustomCert()); !custom) {
    current["source"] = "local-ca";
    current["ca_available"] = caAvailable;
  } else if (auto info = ParseFirstCertificate(*custom); !info) {
    current["source"] = "customer";
    current["unreadable"] = true;
  } else {
    current["source"] = "customer";
    current["subject"] = info->subjectCN;
    current["issuer"] = info->issuerCN;
    // A certificate without SANs falls back to listing its subject CN as its only name.
    current["names"] = info->names.empty() ? Names({info->subjectCN}) : Names(info->names);
    current["not_after"] = info->notAfter;
  }
  out["certificate"] = std::move(current);
  // Also reported at the top level, since the current-certificate object carries it only in the
  // local-CA case.
  out["ca_available"] = caAvailable;
  return out;
}

}  // namespace kestrelon::appliance::manager
