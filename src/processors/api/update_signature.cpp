/*
 * Finds where an uploaded package's payload ends and, when a public key file is configured, checks
 * the package's Ed25519 signature before any of it is unpacked. CheckPackageSignature maps the
 * whole file read-only through Mapped and looks at its last bytes for a trailer marker. It then
 * hands the payload, the 64 signature bytes and the upload name to Verify, which loads the PEM key
 * and verifies with OpenSSL. Without a key it still strips a trailer, so the returned size fits
 * both signed and unsigned packages.
 */
#include "processors/api/update_signature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmor::processors::api {
namespace {

verrors::Error Failure(std::string_view type, std::string message) {
  return verrors::VelmorError::New().Type(type).Message(std::move(message));
}

// Takes the oldest queued OpenSSL error and clears the rest, so a later call does not report a
// stale failure.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The package file mapped read-only.
class Mapped {
 public:
  ~Mapped() {
    if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  verrors::Error Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      return Failure(verrors::kOSError,
                     util::Sprintf("unable to open package (%s): %s", path, std::strerror(errno)));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // An empty file is not mapped, because mmap of length 0 fails; Bytes then gives an empty view,
    // and the package counts as having no trailer.
    if (size_ == 0) return {};
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data_ == MAP_FAILED) {
      return Failure(verrors::kOSError,
                     util::Sprintf("unable to read package (%s): %s", path, std::strerror(errno)));
    }
    return {};
  }
  std::string_view Bytes() const {
    return size_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

verrors::Error Verify(std::string_view payload, const std::string& file_name,
                      std::string_view signature, const std::string& key_file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_file.c_str(), "r"), &std::fclose);
  if (!f) {
    return Failure(verrors::kOSError, util::Sprintf("unable to read update public key (%s): %s",
                                                    key_file, std::strerror(errno)));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // A key of any type other than Ed25519 is refused, even if it parses.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Failure(verrors::kOSError,
                   util::Sprintf("unable to read update public key (%s): not an Ed25519 public key",
                                 key_file));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is passed because Ed25519 hashes internally; it is verified in one EVP_DigestVerify
  // call, not in update steps.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Failure(verrors::kOSError, "unable to verify package signature: " + OpenSSLError());
  }
  // Ed25519 signs in one pass, so the message is built whole.
  std::string message;
  message.reserve(payload.size() + 1 + file_name.size());
  // For example, a 920-byte payload uploaded as velmorapi-v1.2.gz gives a message of 920 + 1 + 17
  // bytes; renaming the file changes the message, so the signature no longer verifies.
  message.append(payload).append("\n").append(file_name);
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A failed verification leaves errors queued; clearing them keeps OpenSSLError accurate for
  // later calls on this thread.
  ERR_clear_error();
  if (ok != 1) return Failure(verrors::kWrongFile, "package signature does not verify");
  return {};
}

}  // namespace

verrors::Result<PackagePayload> CheckPackageSignature(const std::string& package_path,
                                                      const std::string& file_name,
                                                      const std::string& public_key_file) {
  Mapped file;
  if (auto err = file.Open(package_path)) return std::unexpected(err);
  const std::string_view bytes = file.Bytes();
  // 80 bytes: a 1000-byte package ending in the v2 marker has a 920-byte payload, its signature in
  // bytes 920 to 983 and the marker in bytes 984 to 999.
  const std::size_t trailer = kSignatureSize + kSignatureMarker.size();
  PackagePayload out{.size = bytes.size()};
  // A package shorter than the trailer is never read as signed, whatever its last bytes are.
  const bool old_form = bytes.size() >= trailer && bytes.ends_with(kUnsignedNameMarker);
  if (bytes.size() >= trailer && (bytes.ends_with(kSignatureMarker) || old_form)) {
    out.size = bytes.size() - trailer;
    out.signed_ = !old_form;
  }
  // Without a key, a trailer is stripped but not checked, and an old-form package is accepted.
  if (public_key_file.empty()) return out;
  // The old marker is refused before any verification, since its signature does not cover the file
  // name.
  if (old_form) {
    return std::unexpected(Failure(verrors::kWrongFile,
                                   "package signed in the old form, which leaves its name "
                                   "unsigned: sign it again with scripts/update-package.sh"));
  }
  if (!out.signed_)
    return std::unexpected(Failure(verrors::kWrongFile, "package carries no signature"));
  if (auto err = Verify(bytes.substr(0, out.size), file_name,
                        bytes.substr(out.size, kSignatureSize), public_key_file)) {
    return std::unexpected(err);
  }
  return out;
}

}  // namespace velmor::processors::api
