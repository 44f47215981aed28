/*
 * Creates, loads and uses a throwaway update trust for tests: a folder with public trust files
 * and, under "private", the keys that sign for them. GenerateTrust writes the folder, LoadTrust
 * reads it back into a TestTrust, and BuildTrust keeps one loaded copy for the process. From that
 * trust a manifest text is built, its SHA-256 is signed either with the release key or with a
 * short-lived certificate, and both go into a release frame. A command naming the release is then
 * signed with the command key and framed together with it. JSON is assembled as text in call order
 * because the signatures and digests cover those exact bytes.
 */
#include "testing/updatesign/updatesign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/ct.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/build_paths.h"

namespace norva::updatesign {

// Owns its OpenSSL handles as raw pointers that the destructor frees, so a copy would free them
// twice; it is handed out behind a shared_ptr to const. The free functions accept null, which lets
// LoadTrust drop a half-filled trust when it returns early.
struct TestTrust {
  std::string Dir;
  EVP_PKEY* ReleaseKey = nullptr;
  EVP_PKEY* CommandKey = nullptr;
  EVP_PKEY* CAKey = nullptr;
  X509* CACert = nullptr;
  EVP_PKEY* CTLogKey = nullptr;
  EVP_PKEY* TLogKey = nullptr;
  std::string Issuer;
  std::string Subject;
  // Hex SHA-256 of the release key's DER public key, the same derivation as key_id in
  // trusted-keys.json. KeyHintBundle sends it as the hint.
  std::string ReleaseKeyID;
  // The raw Ed25519 public key bytes, neither hex nor DER; CommandKeyID hashes exactly these.
  std::string CommandPublic;
  // The decoded bytes of domain-prefix.hex, put in front of a command payload before signing.
  std::string DomainPrefix;
  std::string Bucket;
  std::string Host;
  ~TestTrust() {
    EVP_PKEY_free(ReleaseKey);
    EVP_PKEY_free(CommandKey);
    EVP_PKEY_free(CAKey);
    X509_free(CACert);
    EVP_PKEY_free(CTLogKey);
    EVP_PKEY_free(TLogKey);
  }
};

namespace updatesign_internal {

// Iterating as unsigned char keeps the table index in range for bytes of 0x80 and above: 0xAF
// gives index 10 and then 15, so "af".
std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Works on whole pairs, so an odd last digit is dropped: "0a1" gives the single byte 0x0a.
// std::stoi throws when a pair does not start with a number.
std::string Unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Returns the 32 raw bytes, not text. Callers wrap the result in Hex or B64 as the format needs,
// or pass it on as the digest to sign.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string B64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the returned length is 8, and the
  // resize below cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied here and callers may
// free the BIO straight after.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Status WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Fail(Errorf("cannot write {}", path.string()));
  return Ok();
}

// Only a file that cannot be opened gives nullopt; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Strips the end only. The one-line files of the trust are written with a final newline, which
// would otherwise become part of the issuer, subject, bucket and host values.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// Returns null when the PEM does not parse. The caller owns the key. The BIO reads the string in
// place, so the string must outlive it, as it does here.
EVP_PKEY* ReadPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// The null cipher argument writes the key unencrypted, which is why ReadPrivateKey needs no
// passphrase.
std::string PrivatePem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string text = BioText(bio);
  BIO_free(bio);
  return text;
}

// An id of the lower-case UUIDv7 shape whose last group ends in the number.
std::string ArtifactIDFor(int n) {
  // Zero padding to four digits completes the twelve digits of the last group: n = 10 gives
  // "b3020100" followed by "000a". Numbers above 0xffff would make the id too long.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04x", n);
  return std::string("01890a5d-ac96-7a4b-8cce-b3020100") + buffer;
}

// The caller owns the returned key, which is null when generation fails.
EVP_PKEY* NewP256() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// Encodes the key as SubjectPublicKeyInfo. Passing a null pointer makes OpenSSL allocate the
// buffer, hence OPENSSL_free. The SHA-256 of these bytes is a log's id, so the encoding has to
// stay the same wherever an id is computed.
std::string PublicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string CertDER(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string text = BioText(bio);
  BIO_free(bio);
  return text;
}

// Takes the value in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the extension made here is freed; -1 appends it after the
// existing ones.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate of the key: self-signed when no issuer is given.
X509* NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, std::int64_t not_before,
              std::int64_t not_after, bool ca) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  // The counter lasts as long as the process, so certificates made one after another in a run get
  // different serial numbers.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after));
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_subject_name(cert, name);
  // Without an issuer the certificate's own name is used for both fields, which together with its
  // own key below makes it self-signed.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_set_pubkey(cert, key);
  X509* parent = issuer != nullptr ? issuer : cert;
  if (ca) {
    AddExt(cert, parent, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, parent, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; a later change would invalidate it.
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// Hashes the message itself and then signs, unlike SignPrehashed. An ECDSA P-256 signature in DER
// takes at most 72 bytes, so the buffer is ample.
std::string SignSHA256(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char signature[256];
  std::size_t length = sizeof signature;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(signature), length);
}

// Signs a digest that is already computed. No hash is set on the context, so the bytes are signed
// as given; passing the full message here would not give a signature over its SHA-256.
std::string SignPrehashed(EVP_PKEY* key, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char signature[128];
  std::size_t length = sizeof signature;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_sign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(signature), length);
}

// Describes a log for trusted-root.json. Its keyId is the base64 of SHA-256 over the DER public
// key; KeylessBundle recomputes the same hash from the loaded private key, so a verifier can match
// its output to this entry.
std::string LogEntry(EVP_PKEY* key) {
  const std::string der = PublicDER(key);
  return JsonObject()
      .Str("baseUrl", "https://log.example.test")
      .Str("hashAlgorithm", "SHA2_256")
      .Raw("publicKey", JsonObject()
                            .Str("rawBytes", B64(der))
                            .Str("keyDetails", "PKIX_ECDSA_P256_SHA_256")
                            .Raw("validFor", JsonObject().Str("start", "2020-01-01T00:00:00Z").Text())
                            .Text())
      .Raw("logId", JsonObject().Str("keyId", B64(Sha256(der))).Text())
      .Text();
}

// The chain holds just the one certificate, which suffices because the authorities passed in are
// self-signed.
std::string AuthorityEntry(X509* cert, const char* name) {
  return JsonObject()
      .Raw("subject", JsonObject().Str("organization", "norva test").Str("commonName", name).Text())
      .Str("uri", "https://ca.example.test")
      .Raw("certChain", JsonObject().Raw("certificates", JsonArray({JsonObject().Str("rawBytes", B64(CertDER(cert))).Text()})).Text())
      .Raw("validFor", JsonObject().Str("start", "2020-01-01T00:00:00Z").Text())
      .Text();
}

// Returns null when the PEM does not parse; the caller owns the certificate.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

}  // namespace updatesign_internal

using namespace updatesign_internal;

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Puts a comma before every member but the first by checking whether the body is still empty.
// Repeated keys are neither detected nor merged, and members stay in call order, which signed
// texts rely on.
void JsonObject::Key(std::string_view key) {
  if (!body_.empty()) body_.push_back(',');
  body_ += JsonString(key) + ":";
}
JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}
JsonObject& JsonObject::Int(std::string_view key, std::int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}
// Inserts the value unescaped, which is how objects and arrays are nested. The text must already
// be valid JSON; a plain string belongs in Str.
JsonObject& JsonObject::Raw(std::string_view key, std::string_view json_text) {
  Key(key);
  body_ += json_text;
  return *this;
}
JsonObject& JsonObject::StrList(std::string_view key, const std::vector<std::string>& values) {
  std::vector<std::string> texts;
  for (const std::string& v : values) texts.push_back(JsonString(v));
  return Raw(key, JsonArray(texts));
}

// Expects elements that are JSON texts already, so strings have to go through JsonString first, as
// StrList does. An empty vector gives "[]".
std::string JsonArray(const std::vector<std::string>& json_texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < json_texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += json_texts[i];
  }
  return out + "]";
}

// Makes all keys anew and replaces files of the same name, so frames signed under an earlier trust
// in the folder no longer verify against it. The file names here and in LoadTrust must stay in
// step.
Status GenerateTrust(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Creates the folder and its "private" subfolder in one call; folders that exist already are no
  // error.
  fs::create_directories(fs::path(dir) / "private", ec);
  if (ec) return Fail(Errorf("cannot create {}", dir));
  EVP_PKEY* release = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* command = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (release == nullptr || command == nullptr) return Fail(Error::New("key generation failed"));
  // The key id is the hash of the DER form while the file carries the PEM form, so the public key
  // is exported both ways.
  unsigned char* der = nullptr;
  const int der_length = i2d_PUBKEY(release, &der);
  const std::string release_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_length));
  OPENSSL_free(der);
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, release);
  const std::string release_pem = BioText(pub);
  BIO_free(pub);
  // An Ed25519 public key is exactly 32 bytes in raw form.
  unsigned char raw[32];
  std::size_t raw_length = sizeof raw;
  EVP_PKEY_get_raw_public_key(command, raw, &raw_length);
  // The prefix is random for each trust, so a command signed under one trust fails under another
  // for this reason as well as for its key.
  unsigned char prefix[32];
  RAND_bytes(prefix, sizeof prefix);

  const std::string keys =
      JsonObject()
          .Int("schema_version", 1)
          .Raw("keys", JsonArray({JsonObject().Str("key_id", Hex(Sha256(release_der))).Str("public_key_pem", release_pem).Text()}))
          .Text();
  // The keyless signing infrastructure: two certificate authorities, two certificate-transparency logs,
  // two transparency logs and one timestamp authority; the first of each signs.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  EVP_PKEY* ca_key = NewP256();
  // Valid from one day before now, so the certificate already holds if a checking clock runs
  // somewhat behind, until 20 * 365 days after now.
  X509* ca = NewCert(ca_key, "norva test ca", nullptr, nullptr, now - 86400, now + 20 * 365 * 86400LL, true);
  // Only the certificate of this second authority is published and its key is never written out.
  // The same goes for the keys of the second logs and of the timestamp authority: verifiers see
  // entries that nothing here signs with.
  EVP_PKEY* other_ca_key = NewP256();
  X509* other_ca = NewCert(other_ca_key, "norva test ca 2", nullptr, nullptr, now - 86400, now + 20 * 365 * 86400LL, true);
  EVP_PKEY* ctlog = NewP256();
  EVP_PKEY* ctlog2 = NewP256();
  EVP_PKEY* tlog = NewP256();
  EVP_PKEY* tlog2 = NewP256();
  EVP_PKEY* tsa_key = NewP256();
  X509* tsa = NewCert(tsa_key, "norva test tsa", nullptr, nullptr, now - 86400, now + 20 * 365 * 86400LL, true);
  const std::string root =
      JsonObject()
          .Str("mediaType", "application/vnd.dev.sigstore.trustedroot+json;version=0.1")
          .Raw("tlogs", JsonArray({LogEntry(tlog), LogEntry(tlog2)}))
          .Raw("certificateAuthorities", JsonArray({AuthorityEntry(ca, "norva test ca"), AuthorityEntry(other_ca, "norva test ca 2")}))
          .Raw("ctlogs", JsonArray({LogEntry(ctlog), LogEntry(ctlog2)}))
          .Raw("timestampAuthorities", JsonArray({AuthorityEntry(tsa, "norva test tsa")}))
          .Text();
  const fs::path d(dir);
  // LoadTrust reads neither this file nor trusted-root.json; they are the verifier's view of the
  // keys, while the signing side works from the private files.
  NORVA_TRY_VOID(WriteFile(d / "trusted-keys.json", keys + "\n"));
  NORVA_TRY_VOID(WriteFile(d / "trusted-root.json", root + "\n"));
  NORVA_TRY_VOID(WriteFile(d / "signer-issuer.txt", "https://token.ci.example.test\n"));
  NORVA_TRY_VOID(WriteFile(d / "signer-subject.txt",
                           "https://git.example.test/norva/platform/.ci/workflows/release.yml@refs/heads/main\n"));
  // Written as hex for the verifying side. LoadTrust derives the public key from command-key.pem
  // instead of reading this file.
  NORVA_TRY_VOID(WriteFile(d / "command-key.hex", Hex(std::string_view(reinterpret_cast<char*>(raw), raw_length)) + "\n"));
  NORVA_TRY_VOID(WriteFile(d / "domain-prefix.hex", Hex(std::string_view(reinterpret_cast<char*>(prefix), 32)) + "\n"));
  NORVA_TRY_VOID(WriteFile(d / "artifact-download-host.txt", "localhost\n"));
  NORVA_TRY_VOID(WriteFile(d / "release-bucket.txt", "norva-test-releases\n"));
  NORVA_TRY_VOID(WriteFile(d / "private" / "release-key.pem", PrivatePem(release)));
  NORVA_TRY_VOID(WriteFile(d / "private" / "command-key.pem", PrivatePem(command)));
  NORVA_TRY_VOID(WriteFile(d / "private" / "ca-key.pem", PrivatePem(ca_key)));
  NORVA_TRY_VOID(WriteFile(d / "private" / "ca-cert.pem", CertPEM(ca)));
  NORVA_TRY_VOID(WriteFile(d / "private" / "ctlog-key.pem", PrivatePem(ctlog)));
  NORVA_TRY_VOID(WriteFile(d / "private" / "tlog-key.pem", PrivatePem(tlog)));
  for (EVP_PKEY* k : {release, command, ca_key, other_ca_key, ctlog, ctlog2, tlog, tlog2, tsa_key}) EVP_PKEY_free(k);
  for (X509* x : {ca, other_ca, tsa}) X509_free(x);
  return Ok();
}

// Reads every file before using any, then fails with the same message whichever one is missing. On
// an early return the shared_ptr frees the keys parsed so far.
Result<std::shared_ptr<const TestTrust>> LoadTrust(const std::string& dir) {
  namespace fs = std::filesystem;
  auto trust = std::make_shared<TestTrust>();
  trust->Dir = dir;
  const auto release_pem = ReadFile(fs::path(dir) / "private" / "release-key.pem");
  const auto command_pem = ReadFile(fs::path(dir) / "private" / "command-key.pem");
  const auto prefix = ReadFile(fs::path(dir) / "domain-prefix.hex");
  const auto bucket = ReadFile(fs::path(dir) / "release-bucket.txt");
  const auto host = ReadFile(fs::path(dir) / "artifact-download-host.txt");
  const auto ca_key = ReadFile(fs::path(dir) / "private" / "ca-key.pem");
  const auto ca_cert = ReadFile(fs::path(dir) / "private" / "ca-cert.pem");
  const auto ctlog = ReadFile(fs::path(dir) / "private" / "ctlog-key.pem");
  const auto tlog = ReadFile(fs::path(dir) / "private" / "tlog-key.pem");
  const auto issuer = ReadFile(fs::path(dir) / "signer-issuer.txt");
  const auto subject = ReadFile(fs::path(dir) / "signer-subject.txt");
  // Must come before the dereferences below, since each of these is an optional that is empty when
  // its file could not be opened.
  if (!ca_key || !ca_cert || !ctlog || !tlog || !issuer || !subject) return Fail(Errorf("{} is not a test trust", dir));
  trust->CAKey = ReadPrivateKey(*ca_key);
  trust->CACert = ReadCert(*ca_cert);
  trust->CTLogKey = ReadPrivateKey(*ctlog);
  trust->TLogKey = ReadPrivateKey(*tlog);
  trust->Issuer = Trimmed(*issuer);
  trust->Subject = Trimmed(*subject);
  if (!release_pem || !command_pem || !prefix || !bucket || !host) return Fail(Errorf("{} is not a test trust", dir));
  trust->ReleaseKey = ReadPrivateKey(*release_pem);
  trust->CommandKey = ReadPrivateKey(*command_pem);
  // Both keys are exported just below, so a PEM that did not parse has to be caught here.
  if (trust->ReleaseKey == nullptr || trust->CommandKey == nullptr) return Fail(Errorf("{}: unreadable keys", dir));
  unsigned char* der = nullptr;
  const int der_length = i2d_PUBKEY(trust->ReleaseKey, &der);
  // Derived exactly as in GenerateTrust, so the hint in a bundle equals the key_id in
  // trusted-keys.json.
  trust->ReleaseKeyID = Hex(Sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_length))));
  OPENSSL_free(der);
  unsigned char raw[32];
  std::size_t raw_length = sizeof raw;
  EVP_PKEY_get_raw_public_key(trust->CommandKey, raw, &raw_length);
  trust->CommandPublic.assign(reinterpret_cast<char*>(raw), raw_length);
  // The file holds 64 hex digits, which decode to the 32 bytes that get signed.
  trust->DomainPrefix = Unhex(Trimmed(*prefix));
  trust->Bucket = Trimmed(*bucket);
  trust->Host = Trimmed(*host);
  return std::shared_ptr<const TestTrust>(std::move(trust));
}

// The folder must already hold a generated trust when BuildTrust is first called.
std::string BuildTrustDir() { return norva::testing::BuildDir() + "/update-test-trust"; }

// Loads the trust on the first call and returns the same object from then on; C++ makes the
// initialisation of the static safe with concurrent first calls. A failure aborts the process, as
// a reference cannot carry an error.
const TestTrust& BuildTrust() {
  static const std::shared_ptr<const TestTrust> trust = [] {
    auto loaded = LoadTrust(BuildTrustDir());
    if (!loaded) {
      std::fprintf(stderr, "updatesign: %s\n", std::string(loaded.error().message()).c_str());
      std::abort();
    }
    return *loaded;
  }();
  return *trust;
}

std::string ReleaseBucket(const TestTrust& trust) { return trust.Bucket; }
std::string DownloadHost(const TestTrust& trust) { return trust.Host; }
// Hashes the raw 32-byte key, whereas the release key id hashes the DER form; the two derivations
// are not interchangeable.
std::string CommandKeyID(const TestTrust& trust) { return Hex(Sha256(trust.CommandPublic)); }

std::string Sha256Hex(std::string_view bytes) { return Hex(Sha256(bytes)); }

// Hashes from the stream's current position in pieces of 1 MiB, so a large artifact never sits in
// memory whole.
FileDigest Sha256OfStream(std::istream& in) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  FileDigest out;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and sets the stream's fail state, yet its bytes still
    // count, so gcount decides rather than the stream. For 1.5 MiB the reads bring 1048576 and
    // then 524288 bytes, and the loop condition ends it.
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(n));
    out.Size += n;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  out.Sha256Hex = Hex(std::string_view(reinterpret_cast<char*>(digest), length));
  return out;
}

// These 31 bytes are the artifact assumed when a spec gives no digest or size. Changing them
// changes the default digest in manifests and commands alike.
std::string TestArtifact() { return "edge-host-update test artifact\n"; }

// Lists twelve artifacts, of which only edge-host-update takes its id, digest and size from the
// spec; the others get made-up but repeatable values. The same trust and spec always give the same
// text, so its digest can be recomputed.
std::string ManifestText(const TestTrust& trust, const ManifestSpec& spec) {
  struct Row {
    const char* component;
    const char* platform;
    const char* architecture;
    std::vector<std::string> storages;
  };
  const Row rows[] = {
      {"hub-api", "linux", "amd64", {"hub-core", "hub-guests"}},
      {"hub-db-backup", "linux", "amd64", {}},
      {"hub-web", "linux", "amd64", {}},
      {"hub-db", "linux", "amd64", {}},
      {"hub-stack", "linux", "amd64", {"hub-core", "hub-guests"}},
      {"fleet-api", "linux", "amd64", {"fleet-control"}},
      {"fleet-web", "linux", "amd64", {}},
      {"site-agent", "linux", "amd64", {}},
      {"edge-host-setup", "windows", "amd64", {"pos-backend", "edge-guests", "windows-printers"}},
      {"edge-host-update", "windows", "amd64", {"pos-backend", "edge-guests", "windows-printers"}},
      {"mobile-edge-host", "android", "universal", {"pos-backend", "edge-guests"}},
      {"mobile-edge-host-legacy", "android", "universal", {"pos-backend", "edge-guests"}},
  };
  const std::string base = "s3://" + trust.Bucket + "/releases/" + spec.ReleaseID + "/";
  std::vector<std::string> artifacts;
  int n = 0;
  for (const Row& row : rows) {
    // Counts from one and feeds the made-up values: edge-host-setup is the ninth row, so its size
    // is 1009 and its id ends in 0009.
    ++n;
    const std::string name = std::string(row.component) + "/" + row.platform + "-" + row.architecture;
    const bool update = std::string_view(row.component) == "edge-host-update";
    const bool upstream = std::string_view(row.component) == "hub-db";
    // A digest of the artifact's name stands in for that of its content: stable between runs and
    // different for each row.
    std::string sha = Hex(Sha256(name));
    std::int64_t size = 1000 + n;
    if (update) {
      // An empty digest or a size of zero selects TestArtifact. The two are decided separately, so
      // a spec for another file should set both.
      sha = spec.ArtifactSHA256.empty() ? Hex(Sha256(TestArtifact())) : spec.ArtifactSHA256;
      size = spec.ArtifactSize == 0 ? static_cast<std::int64_t>(TestArtifact().size()) : spec.ArtifactSize;
    }
    // The upstream artifact is an image reference pinned by its digest; the rest are objects in
    // the release bucket, under the release id.
    const std::string uri =
        upstream ? "oci://registry.example.test/library/postgres@sha256:" + sha : base + name + ".bin";
    std::vector<std::string> catalogs;
    for (const std::string& storage : row.storages) {
      // The checksum depends on the storage id alone, so artifacts that share a storage agree on
      // its migrations: hub-api and hub-stack give the same one for hub-core.
      const std::string entry = JsonObject()
                                    .Int("version", 1)
                                    .Str("name", "00001_init.sql")
                                    .Str("checksum", Hex(Sha256(storage)))
                                    .Str("policy", "forward-only")
                                    .Text();
      catalogs.push_back(JsonObject()
                             .Str("migration_engine", "goose-provider-v1")
                             .Str("marker_format", "norva-pos-db-migrations-v1")
                             .Str("storage_id", storage)
                             .Int("min_version", 1)
                             .Int("max_version", 1)
                             .Str("migration_policy", "forward-only")
                             .Raw("migrations", JsonArray({entry}))
                             .Text());
    }
    JsonObject source;
    if (upstream) {
      source.Str("kind", "upstream").Str("uri", uri);
    } else {
      source.Str("kind", "repository").Str("commit", spec.SourceCommit);
    }
    const bool android = std::string_view(row.platform) == "android";
    JsonObject a;
    // Android artifacts carry the release version as their component version; the others keep a
    // fixed one, whatever the spec says.
    a.Str("artifact_id", update ? spec.ArtifactID : ArtifactIDFor(n))
        .Str("component", row.component)
        .Str("component_version", android ? spec.ReleaseVersion : "0.2.33")
        .Str("platform", row.platform)
        .Str("architecture", row.architecture)
        .Str("media_type", "application/octet-stream")
        .Str("uri", uri)
        .Str("sha256", sha)
        .Int("size_bytes", size)
        .Str("signature_ref", base + name + ".sig")
        .Str("sbom_ref", base + name + ".sbom.json")
        .Str("sbom_sha256", Hex(Sha256("sbom " + name)))
        .Raw("source", source.Text())
        .Raw("migration_catalogs", JsonArray(catalogs));
    // The version code and signer digest appear on Android rows only, and the Authenticode status
    // on Windows rows only; elsewhere the members are absent rather than empty.
    if (android) {
      a.Int("android_version_code", 140).Str("android_signer_sha256", Hex(Sha256("android signer")));
    }
    if (std::string_view(row.platform) == "windows") a.Str("authenticode_status", "signed");
    artifacts.push_back(a.Text());
  }
  const std::string compatibility = JsonObject()
                                        .Str("minimum_agent_version", "1.0.0")
                                        .Str("minimum_edge_version", "0.2.0")
                                        .StrList("protocol_versions", {"agent/v1", "edge/v2"})
                                        .StrList("required_capabilities", {"release.manifest.v2"})
                                        .Raw("cloud_edge_protocol", JsonObject().Int("minimum", 1).Int("maximum", 3).Text())
                                        .Text();
  return JsonObject()
      .Int("schema_version", 2)
      .Str("release_id", spec.ReleaseID)
      .Str("release_version", spec.ReleaseVersion)
      .Str("created_at", "2026-12-01T10:00:00Z")
      .Str("source_commit", spec.SourceCommit)
      .Raw("artifacts", JsonArray(artifacts))
      .Raw("compatibility", compatibility)
      .Str("migration_policy", "forward-only")
      .Text();
}

// Expects the raw 32-byte digest of the manifest, not hex, and signs it without hashing again. The
// bundle contains no key, just the hint by which a verifier picks one from its trusted keys.
std::string KeyHintBundle(const TestTrust& trust, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(trust.ReleaseKey, nullptr);
  unsigned char signature[128];
  std::size_t length = sizeof signature;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_sign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return JsonObject()
      .Str("mediaType", "application/vnd.dev.sigstore.bundle.v0.3+json")
      .Raw("verificationMaterial", JsonObject().Raw("publicKey", JsonObject().Str("hint", trust.ReleaseKeyID).Text()).Text())
      .Raw("messageSignature",
           JsonObject()
               .Raw("messageDigest", JsonObject().Str("algorithm", "SHA2_256").Str("digest", B64(digest)).Text())
               .Str("signature", B64(std::string_view(reinterpret_cast<char*>(signature), length)))
               .Text())
      .Text();
}

// Plays the whole keyless flow locally: makes a one-time key, certifies it with the test
// authority, adds a certificate-transparency timestamp, signs the digest, and has the transparency
// log key sign an entry about it. The options bend single steps to produce bundles that differ
// from the normal one.
std::string KeylessBundle(const TestTrust& trust, std::string_view digest, const KeylessOptions& options) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // Zero means now and a negative value means a literal zero in the entry, since zero itself is
  // taken as the default. For -1 the entry says 0 while the certificate is still dated from the
  // current time through the next line.
  const std::int64_t integrated = options.IntegratedTime == 0 ? now : (options.IntegratedTime < 0 ? 0 : options.IntegratedTime);
  const std::int64_t at = integrated == 0 ? now : integrated;
  EVP_PKEY* leaf_key = NewP256();
  EVP_PKEY* ca_key = trust.CAKey;
  X509* ca = trust.CACert;
  EVP_PKEY* foreign_key = nullptr;
  X509* foreign = nullptr;
  if (options.ForeignCA) {
    foreign_key = NewP256();
    // Has the same common name as the real authority but another key, so the issuer name in the
    // leaf matches the trusted root and only the signature check tells them apart.
    foreign = NewCert(foreign_key, "norva test ca", nullptr, nullptr, now - 86400, now + 86400, true);
    ca_key = foreign_key;
    ca = foreign;
  }
  // The signing certificate, first without its timestamps: their signature covers this form.
  X509* leaf = X509_new();
  X509_set_version(leaf, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf), static_cast<long>(now % 100000000));
  // The certificate is valid from 60 seconds before to 600 seconds after the chosen time: for
  // 1700000000 that is 1699999940 to 1700000600, so the logged time falls inside it.
  ASN1_TIME_set(X509_getm_notBefore(leaf), static_cast<time_t>(at - 60));
  ASN1_TIME_set(X509_getm_notAfter(leaf), static_cast<time_t>(at + 600));
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  // The subject stays empty because the signer's identity is in the alternative name below, which
  // is therefore marked critical.
  X509_NAME* empty = X509_NAME_new();
  X509_set_subject_name(leaf, empty);
  X509_NAME_free(empty);
  X509_set_pubkey(leaf, leaf_key);
  AddExt(leaf, ca, NID_key_usage, "critical,digitalSignature");
  AddExt(leaf, ca, NID_ext_key_usage, "codeSigning");
  const std::string subject = options.Subject.empty() ? trust.Subject : options.Subject;
  AddExt(leaf, ca, NID_subject_alt_name, ("critical,URI:" + subject).c_str());
  {
    // Built by hand because AddExt needs a numeric id known to OpenSSL, while this extension is
    // given by its dotted identifier. The value is the issuer as a DER UTF8String inside the
    // extension's octet string.
    ASN1_UTF8STRING* issuer = ASN1_UTF8STRING_new();
    ASN1_STRING_set(issuer, trust.Issuer.data(), static_cast<int>(trust.Issuer.size()));
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_UTF8STRING(issuer, &der);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, der, n);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.57264.1.8", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(leaf, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
    OPENSSL_free(der);
    ASN1_UTF8STRING_free(issuer);
  }
  // Needed even when a timestamp follows: signing also fills in the algorithm field inside the
  // part that is encoded next. Without a timestamp this signature is the final one.
  X509_sign(leaf, ca_key, EVP_sha256());
  if (options.WithSCT) {
    unsigned char* tbs = nullptr;
    const int tbs_length = i2d_re_X509_tbs(leaf, &tbs);
    unsigned char* spki = nullptr;
    const int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(ca), &spki);
    // Certificate-transparency timestamps count milliseconds: 1700000000 becomes 1700000000000.
    const std::uint64_t timestamp = static_cast<std::uint64_t>(at) * 1000;
    // Appends the low bytes of the value with the most significant first: put(out, 1, 2) adds 00
    // 01.
    auto put = [](std::string& out, std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string message;
    // The message signed for a precertificate: version, signature type, timestamp, entry type,
    // hash of the issuer's public key, certificate body with a three-byte length, and an empty
    // extension list. That makes 49 bytes plus the body; a verifier rebuilds it byte for byte, so
    // order and widths are fixed.
    put(message, 0, 1);
    put(message, 0, 1);
    put(message, timestamp, 8);
    put(message, 1, 2);
    message += Sha256(std::string_view(reinterpret_cast<char*>(spki), static_cast<std::size_t>(spki_length)));
    put(message, static_cast<std::uint64_t>(tbs_length), 3);
    message.append(reinterpret_cast<char*>(tbs), static_cast<std::size_t>(tbs_length));
    put(message, 0, 2);
    OPENSSL_free(tbs);
    OPENSSL_free(spki);
    const std::string signature = SignSHA256(trust.CTLogKey, message);
    const std::string log_id = Sha256(PublicDER(trust.CTLogKey));
    SCT* sct = SCT_new();
    SCT_set_version(sct, SCT_VERSION_V1);
    SCT_set_log_entry_type(sct, CT_LOG_ENTRY_TYPE_PRECERT);
    SCT_set1_log_id(sct, reinterpret_cast<const unsigned char*>(log_id.data()), log_id.size());
    SCT_set_timestamp(sct, timestamp);
    SCT_set_signature_nid(sct, NID_ecdsa_with_SHA256);
    SCT_set1_signature(sct, reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    STACK_OF(SCT)* list = sk_SCT_new_null();
    // The list takes ownership of the timestamp, so SCT_LIST_free below releases both.
    sk_SCT_push(list, sct);
    X509_add1_ext_i2d(leaf, NID_ct_precert_scts, list, 0, 0);
    SCT_LIST_free(list);
    // The added extension changed the certificate's body, so it is signed again. A verifier
    // removes that extension to get back the form that the log signature covers.
    X509_sign(leaf, ca_key, EVP_sha256());
  }
  const std::string leaf_pem = CertPEM(leaf);
  const std::string leaf_der = CertDER(leaf);
  const std::string signature = SignPrehashed(leaf_key, digest);
  // The log entry repeats the digest, signature and certificate of the bundle, which ties them
  // together. It always holds the PEM form, whatever form the options choose for the bundle's own
  // certificate.
  const std::string body =
      JsonObject()
          .Str("apiVersion", options.APIVersion)
          .Str("kind", "hashedrekord")
          .Raw("spec",
               JsonObject()
                   .Raw("data", JsonObject().Raw("hash", JsonObject().Str("algorithm", "sha256").Str("value", Hex(digest)).Text()).Text())
                   .Raw("signature", JsonObject()
                                         .Str("content", B64(signature))
                                         .Raw("publicKey", JsonObject().Str("content", B64(leaf_pem)).Text())
                                         .Text())
                   .Text())
          .Text();
  const std::string body64 = B64(body);
  const std::string log_id = Hex(Sha256(PublicDER(trust.TLogKey)));
  // The signed entry timestamp covers the entry in canonical form: keys sorted, no white space.
  const std::string canonical = JsonObject()
                                    .Str("body", body64)
                                    .Int("integratedTime", integrated)
                                    .Str("logID", log_id)
                                    .Int("logIndex", options.LogIndex)
                                    .Text();
  // Signed with the transparency log's key, not the certificate-transparency log's key used for
  // the timestamp above.
  const std::string set = SignSHA256(trust.TLogKey, canonical);
  std::string cert_text = options.PemCert ? leaf_pem : leaf_der;
  // Swaps only the first and last PEM lines, so the base64 between them is still the certificate
  // under a wrong label. This overrides the choice between PEM and DER.
  if (options.CertPemOfAnotherType) {
    cert_text = "-----BEGIN PUBLIC KEY-----\n" + leaf_pem.substr(leaf_pem.find('\n') + 1);
    cert_text = cert_text.substr(0, cert_text.rfind("-----END")) + "-----END PUBLIC KEY-----\n";
  }
  // The authority's key and certificate are freed only if they were made here. The foreign
  // pointers are null otherwise, and those in the trust stay with it.
  X509_free(leaf);
  EVP_PKEY_free(leaf_key);
  X509_free(foreign);
  EVP_PKEY_free(foreign_key);
  // Payload lists logIndex before logID, whereas the signed text has logID first because "D" sorts
  // before "n". A verifier has to rebuild the canonical text and cannot take these bytes as they
  // stand.
  return JsonObject()
      .Str("base64Signature", B64(signature))
      .Str("cert", B64(cert_text))
      .Raw("rekorBundle", JsonObject()
                              .Str("SignedEntryTimestamp", B64(set))
                              .Raw("Payload", JsonObject()
                                                  .Str("body", body64)
                                                  .Int("integratedTime", integrated)
                                                  .Int("logIndex", options.LogIndex)
                                                  .Str("logID", log_id)
                                                  .Text())
                              .Text())
      .Text();
}

// Base64 carries the manifest byte for byte, so a reader can check the signature without
// serialising the JSON again.
std::string ReleaseFrame(std::string_view manifest, std::string_view bundle) {
  return JsonObject().Int("schema_version", 1).Str("manifest_base64", B64(manifest)).Str("signature_base64", B64(bundle)).Text();
}

// The result is the text to sign, so a change to member order or formatting changes the signature.
// The key id comes from the trust and not from the spec, so it names the key that SignPayload
// uses.
std::string CommandPayload(const TestTrust& trust, const CommandSpec& spec) {
  return JsonObject()
      .Int("schema_version", 1)
      .Str("command_id", spec.CommandID)
      .Str("deployment_id", spec.DeploymentID)
      .Str("node_device_id", spec.NodeDeviceID)
      .Str("previous_release_id", spec.PreviousReleaseID)
      .Str("target_release_id", spec.TargetReleaseID)
      .Str("manifest_sha256", spec.ManifestSHA256)
      .Str("component", spec.Component)
      .Str("artifact_id", spec.ArtifactID)
      .Str("artifact_sha256", spec.ArtifactSHA256)
      .Int("artifact_size_bytes", spec.ArtifactSize)
      .Int("policy_revision", spec.PolicyRevision)
      .Str("signing_key_id", CommandKeyID(trust))
      .Str("issued_at", spec.IssuedAt)
      .Str("not_before", spec.NotBefore)
      .Str("expires_at", spec.ExpiresAt)
      .Text();
}

// Signs the prefix followed by the payload. The prefix is not sent along, so a verifier must hold
// it already; without it the signature covers the bare payload and differs.
std::string SignPayload(const TestTrust& trust, std::string_view payload, bool with_prefix) {
  const std::string message = (with_prefix ? trust.DomainPrefix : std::string()) + std::string(payload);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 does its own hashing, so the digest argument must be null, and the message goes in
  // with a single call. The signature is always 64 bytes.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, trust.CommandKey);
  EVP_DigestSign(md, signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(signature), length);
}

std::string SignedText(std::string_view payload, std::string_view signature) {
  return JsonObject().Str("payload_base64", B64(payload)).Str("signature_base64", B64(signature)).Text();
}

// Both arguments are nested as JSON objects, not as strings, so they must be complete JSON texts
// such as those from SignedText and ReleaseFrame.
std::string CommandFrame(std::string_view signed_text, std::string_view release_frame) {
  return JsonObject().Int("schema_version", 1).Raw("command", signed_text).Raw("release_evidence", release_frame).Text();
}

Release MakeRelease(const TestTrust& trust, const ManifestSpec& spec, bool keyless) {
  Release r;
  r.Spec = spec;
  // The defaults are written into the stored spec before the manifest is built, so CommandFor
  // later copies the real digest and size and not an empty string and zero.
  if (r.Spec.ArtifactSHA256.empty()) r.Spec.ArtifactSHA256 = Hex(Sha256(TestArtifact()));
  if (r.Spec.ArtifactSize == 0) r.Spec.ArtifactSize = static_cast<std::int64_t>(TestArtifact().size());
  r.Manifest = ManifestText(trust, r.Spec);
  // Both kinds of bundle sign the same SHA-256 of the finished manifest; only the proof of who
  // signed differs.
  r.Frame = ReleaseFrame(r.Manifest, keyless ? KeylessBundle(trust, Sha256(r.Manifest)) : KeyHintBundle(trust, Sha256(r.Manifest)));
  return r;
}

// Fills a command so that it agrees with the release: ids, digests and size are copied, and the
// manifest digest is taken over the exact text. The fields not set here keep the defaults of
// CommandSpec, so a test can change single fields before signing.
CommandSpec CommandFor(const Release& release, std::string_view deployment_id, std::string_view node_device_id,
                       Time issued_at, Duration valid_for) {
  CommandSpec c;
  c.DeploymentID = deployment_id;
  c.NodeDeviceID = node_device_id;
  c.TargetReleaseID = release.Spec.ReleaseID;
  c.ManifestSHA256 = Hex(Sha256(release.Manifest));
  c.ArtifactID = release.Spec.ArtifactID;
  c.ArtifactSHA256 = release.Spec.ArtifactSHA256;
  c.ArtifactSize = release.Spec.ArtifactSize;
  c.IssuedAt = FormatRFC3339(issued_at);
  // The command is valid from the moment of issue: issued at 10:00:00 for ten minutes, it expires
  // at 10:10:00.
  c.NotBefore = c.IssuedAt;
  c.ExpiresAt = FormatRFC3339(issued_at + valid_for);
  return c;
}

std::string SignedCommandFrame(const TestTrust& trust, const CommandSpec& spec, std::string_view release_frame) {
  // Built once and used both for signing and for embedding, so the signature covers exactly the
  // bytes that are sent.
  const std::string payload = CommandPayload(trust, spec);
  return CommandFrame(SignedText(payload, SignPayload(trust, payload)), release_frame);
}

}  // namespace norva::updatesign
