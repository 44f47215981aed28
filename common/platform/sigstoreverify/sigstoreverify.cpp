/*
 * Decides whether a bundle signs a SHA-256 digest, by one of two routes. A bundle that reads
 * strictly as the key-hint form is checked with a listed P-256 key; whatever that reader turns
 * down goes, as the same raw bytes, to the keyless check. Once a bundle has read as key-hint, a
 * later failure is final and never falls back to keyless. Each verifier parses its key document
 * and its root on first need and shares them between calls. Refusals carry one error text
 * whichever check failed, while cancellation keeps its own.
 */
#include "common/platform/sigstoreverify/sigstoreverify.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <optional>

#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/raw_json.h"
#include "common/platform/json/strict_json.h"
#include "common/platform/sigstoreverify/keyless.h"

namespace norva::sigstoreverify {

namespace sigstoreverify_internal {

using json::StrictValue;
using Kind = json::StrictValue::Kind;

Error Invalid() { return Error::New(kErrSignatureInvalidText); }

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// An object with exactly these keys, each once.
bool Exact(const StrictValue* v, std::initializer_list<std::string_view> keys) {
  // An equal count plus the presence of each listed key leaves no room for others: {a, a} against
  // the keys a and b has the right count but fails on b.
  if (v == nullptr || v->kind != Kind::kObject || v->Members.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v->Find(k) == nullptr) return false;
  }
  return true;
}

// Null for a missing member as well as for one that is not a string. The pointer leads into the
// parsed tree, so it must not outlive that tree.
const std::string* StringAt(const StrictValue* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const StrictValue* m = v->Find(key);
  if (m == nullptr || m->kind != Kind::kString) return nullptr;
  return &m->Text;
}

// What a key-hint bundle carries.
struct KeyEvidence {
  std::string KeyID;
  std::string Digest;     // 32 bytes
  std::string Signature;  // 8 to 72 bytes, ASN.1 DER
};

// An empty result means "not this form" rather than "refused": the caller then tries the keyless
// path. The evidence owns its strings, because the tree they are read from ends with this
// function.
std::optional<KeyEvidence> ReadKeyHintBundle(std::string_view bundle) {
  Result<StrictValue> v = json::StrictParse(bundle, {.MaxBytes = kMaxBundleBytes, .MaxDepth = 32});
  if (!v || !Exact(&*v, {"mediaType", "verificationMaterial", "messageSignature"})) return std::nullopt;
  const std::string* media = StringAt(&*v, "mediaType");
  if (media == nullptr || *media != "application/vnd.dev.sigstore.bundle.v0.3+json") return std::nullopt;
  const StrictValue* material = v->Find("verificationMaterial");
  if (!Exact(material, {"publicKey"})) return std::nullopt;
  const StrictValue* public_key = material->Find("publicKey");
  if (!Exact(public_key, {"hint"})) return std::nullopt;
  const std::string* hint = StringAt(public_key, "hint");
  // The same 64-digit lower-case form is demanded of the ids in the trusted-key document, so the
  // later lookup can compare plain strings.
  if (hint == nullptr || !cryptotext::IsLowerHex(*hint, 64)) return std::nullopt;
  const StrictValue* signature = v->Find("messageSignature");
  if (!Exact(signature, {"messageDigest", "signature"})) return std::nullopt;
  const StrictValue* digest = signature->Find("messageDigest");
  if (!Exact(digest, {"algorithm", "digest"})) return std::nullopt;
  const std::string* algorithm = StringAt(digest, "algorithm");
  const std::string* digest_text = StringAt(digest, "digest");
  const std::string* signature_text = StringAt(signature, "signature");
  if (algorithm == nullptr || *algorithm != "SHA2_256" || digest_text == nullptr || signature_text == nullptr) {
    return std::nullopt;
  }
  // The bounds on the signature follow from DER with two integers: at least 2 + 2 * 3 = 8 bytes,
  // and for P-256 at most 2 + 2 * (2 + 33) = 72, where 33 is 32 bytes and a leading zero.
  std::optional<std::string> digest_bytes = cryptotext::CanonicalBase64(*digest_text, 32);
  std::optional<std::string> signature_bytes = cryptotext::CanonicalBase64(*signature_text, 72);
  if (!digest_bytes || digest_bytes->size() != 32 || !signature_bytes || signature_bytes->size() < 8) {
    return std::nullopt;
  }
  return KeyEvidence{*hint, std::move(*digest_bytes), std::move(*signature_bytes)};
}

// The DER bytes of one PEM block of the type, followed by nothing but white space, whose encoding
// again gives exactly the text.
std::optional<std::string> PemBlock(std::string_view text, std::string_view type) {
  // The cast to int cannot overflow for the one caller here, whose text comes out of a document of
  // at most kMaxTrustedKeysBytes.
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (in == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool read = PEM_read_bio(in, &name, &header, &data, &length) == 1;
  BIO_free(in);
  std::optional<std::string> out;
  // A non-empty header means lines such as Proc-Type stood between the BEGIN line and the data;
  // such a block is refused even when its data decodes.
  if (read && name != nullptr && type == name && header != nullptr && header[0] == '\0') {
    std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
    BIO* again = BIO_new(BIO_s_mem());
    // PEM_read_bio skips text ahead of the block and tolerates other line lengths, so the data is
    // encoded again and compared with the input.
    if (again != nullptr && PEM_write_bio(again, name, "", data, length) > 0) {
      char* encoded = nullptr;
      // This view points into the memory of the BIO, which therefore is freed only after the
      // comparisons.
      const long encoded_length = BIO_get_mem_data(again, &encoded);
      const std::string_view written(encoded, static_cast<std::size_t>(encoded_length));
      if (text.starts_with(written)) {
        bool only_space = true;
        for (char c : text.substr(written.size())) {
          only_space = only_space && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
        }
        if (only_space) out = std::move(der);
      } else if (written.ends_with('\n') && text == written.substr(0, written.size() - 1)) {
        // The encoder ends its output with a newline; a text lacking just that last character is
        // accepted too.
        out = std::move(der);
      }
    }
    BIO_free(again);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// The key type alone does not settle the curve, since a P-384 key is EVP_PKEY_EC as well; hence
// the look at the group name.
bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::string_view(group, length) == "prime256v1";
}

using KeySet = std::map<std::string, PKey>;

// All or nothing: one bad entry voids the whole document instead of being skipped. An empty array
// gives an empty set, under which each lookup fails.
std::optional<KeySet> ParseTrustedKeys(std::string_view document) {
  if (document.size() > kMaxTrustedKeysBytes) return std::nullopt;
  Result<StrictValue> v = json::StrictParse(document, {.MaxBytes = kMaxTrustedKeysBytes, .MaxDepth = 32});
  if (!v || !Exact(&*v, {"schema_version", "keys"})) return std::nullopt;
  const StrictValue* version = v->Find("schema_version");
  const StrictValue* keys = v->Find("keys");
  if (version->kind != Kind::kNumber || version->Text != "1" || keys->kind != Kind::kArray) return std::nullopt;
  KeySet set;
  for (const StrictValue& entry : keys->Elements) {
    if (!Exact(&entry, {"key_id", "public_key_pem"})) return std::nullopt;
    const std::string* id = StringAt(&entry, "key_id");
    const std::string* pem = StringAt(&entry, "public_key_pem");
    if (id == nullptr || pem == nullptr || !cryptotext::IsLowerHex(*id, 64)) return std::nullopt;
    std::optional<std::string> der = PemBlock(*pem, "PUBLIC KEY");
    if (!der) return std::nullopt;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    // d2i_PUBKEY moves p past what it consumed, so p short of the end means bytes trailing the
    // key.
    if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size() || !IsP256(key.get())) {
      return std::nullopt;
    }
    // Tying the id to the hash of the DER means a hint can select only the key it is the digest
    // of.
    if (cryptotext::SHA256Hex(*der) != *id || set.contains(*id)) return std::nullopt;
    set.emplace(*id, std::move(key));
  }
  return set;
}

// The context is given no hash function, so the digest is taken as already computed and is not
// hashed again. Errors are negative or zero, which is why only 1 counts as verified.
bool VerifyDigestSignature(EVP_PKEY* key, std::string_view digest, std::string_view signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr) return false;
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Status Cancelled(const Context& ctx) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace sigstoreverify_internal

// The trust is set in the constructor and must stay unchanged after it, since what is parsed from
// it is not refreshed. call_once also publishes the parsed value to the other threads, which then
// read it without a lock.
struct Verifier::State {
  updatetrust::Trust trust;
  mutable std::once_flag keys_once;
  mutable std::optional<sigstoreverify_internal::KeySet> keys;
  mutable std::once_flag root_once;
  mutable keyless::RootPtr root;
};

Verifier::Verifier(updatetrust::Trust trust) : state_(std::make_unique<State>()) { state_->trust = std::move(trust); }
// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
Verifier::~Verifier() = default;

Status Verifier::VerifySHA256(const Context& ctx, std::string_view bundle, std::string_view digest) const {
  using namespace sigstoreverify_internal;
  // The digest is 32 raw bytes, not hex. This test precedes the look at the context, so a call
  // with bad sizes is refused even when cancelled.
  if (bundle.empty() || bundle.size() > kMaxBundleBytes || digest.size() != 32) return Fail(Invalid());
  NORVA_TRY_VOID(Cancelled(ctx));
  std::optional<KeyEvidence> evidence = ReadKeyHintBundle(bundle);
  if (!evidence) {
    // Not a key-hint bundle (for any reason): the keyless path decides.
    std::call_once(state_->root_once, [&] {
      state_->root = keyless::ParseRoot(state_->trust.TrustedRoot, state_->trust.SignerIssuer, state_->trust.SignerSubject);
    });
    if (!state_->root) return Fail(Invalid());
    const bool verified = keyless::Verify(*state_->root, bundle, digest);
    // Asked again before the verdict is used: a context cancelled during the check wins over
    // success and refusal alike.
    NORVA_TRY_VOID(Cancelled(ctx));
    if (!verified) return Fail(Invalid());
    return Ok();
  }
  std::call_once(state_->keys_once, [&] { state_->keys = ParseTrustedKeys(state_->trust.TrustedKeys); });
  if (!state_->keys) return Fail(Invalid());
  NORVA_TRY_VOID(Cancelled(ctx));
  auto key = state_->keys->find(evidence->KeyID);
  // The digest stated in the bundle must match the caller's, and the signature is then checked
  // over the caller's copy.
  if (key == state_->keys->end() || evidence->Digest != digest) return Fail(Invalid());
  const bool verified = VerifyDigestSignature(key->second.get(), digest, evidence->Signature);
  NORVA_TRY_VOID(Cancelled(ctx));
  if (!verified) return Fail(Invalid());
  return Ok();
}

Status VerifySHA256(const Context& ctx, std::string_view bundle, std::string_view digest) {
  // Initialised on the first call, in a thread-safe way, and then shared, so the built-in
  // documents are parsed at most once per process.
  static const Verifier verifier(updatetrust::Builtin());
  return verifier.VerifySHA256(ctx, bundle, digest);
}

}  // namespace norva::sigstoreverify
