#include "diagnose/certificate_facts.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <memory>

namespace vortlin {
namespace {

std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return "";
  // RFC 2253 order (most significant last), UTF-8 as it is.
  X509_NAME_print_ex(bio.get(), name, 0,
                     (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Seconds since 1970 of an ASN.1 time, without the C library's time zone.
std::time_t epochSeconds(const ASN1_TIME* t) {
  if (t == nullptr) return 0;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  int days = 0, seconds = 0;
  if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) return 0;
  return static_cast<std::time_t>(days) * 86400 + seconds;
}

std::vector<std::string> alternativeNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      const unsigned char* b = ASN1_STRING_get0_data(s);
      if (ASN1_STRING_length(s) == 4) {
        out.push_back(boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}).to_string());
      } else if (ASN1_STRING_length(s) == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(b, b + 16, bytes.begin());
        out.push_back(boost::asio::ip::address_v6(bytes).to_string());
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

CertificateFacts describeCertificate(X509* cert) {
  CertificateFacts f;
  if (cert == nullptr) return f;
  f.subject = nameText(X509_get_subject_name(cert));
  f.issuer = nameText(X509_get_issuer_name(cert));
  f.notBefore = epochSeconds(X509_get0_notBefore(cert));
  f.notAfter = epochSeconds(X509_get0_notAfter(cert));
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), f.sha256.data(), &size);
  f.names = alternativeNames(cert);
  f.selfIssued = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
  f.hasTransparencyProof = X509_get_ext_by_NID(cert, NID_ct_precert_scts, -1) >= 0;
  f.hasIssuerAccess = X509_get_ext_by_NID(cert, NID_info_access, -1) >= 0;
  return f;
}

std::vector<CertificateFacts> describeChain(STACK_OF(X509) * chain) {
  std::vector<CertificateFacts> out;
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(describeCertificate(sk_X509_value(chain, i)));
  return out;
}

bool certificateMatchesName(X509* cert, const std::string& name) {
  if (cert == nullptr || name.empty()) return false;
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(name, notAnAddress);
  if (!notAnAddress) return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::string utcText(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buf;
}

std::string chainText(const std::vector<CertificateFacts>& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const CertificateFacts& c = chain[i];
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + ". " + (c.subject.empty() ? "(sin nombre)" : c.subject) + "\n";
    out += "   emisor: " + c.issuer + "\n";
    out += "   válido: " + utcText(c.notBefore) + " a " + utcText(c.notAfter) + "\n";
    if (!c.names.empty()) {
      out += "   nombres:";
      for (const std::string& n : c.names) out += " " + n;
      out += "\n";
    }
    out += "   SHA-256: " + formatTLSFingerprint(c.sha256);
  }
  return out;
}

}  // namespace vortlin
