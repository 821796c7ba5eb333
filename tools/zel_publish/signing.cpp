// Ed25519 keys and signatures with OpenSSL.
#include "signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/base64.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace zel::publish {

namespace fs = std::filesystem;

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a Key whose PEM read failed is still
// destroyed without harm.
struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Reports only the earliest queued OpenSSL error, then clears the queue so it does not show up in
// a later message.
std::string openssl_error() {
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown OpenSSL error";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    ERR_clear_error();
    return text.data();
}

// An Ed25519 public key is 32 raw bytes. Any other length or failure returns an empty string
// instead of an error.
std::string raw_public_key(EVP_PKEY* pkey) {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &length) != 1 || length != raw.size())
        return {};
    return base64_encode(raw);
}

}  // namespace

// These are defined here, where Key is complete, so unique_ptr<Key> can delete it.
SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<SigningKey> SigningKey::load(const fs::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return fail(
            fmt::format("cannot open signing key {}: {}", display_path(file), os_error(errno)));
    }
    auto key = std::make_unique<Key>();
    // No password callback is given, so the key file is expected to be unencrypted PEM.
    key->pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (key->pkey == nullptr) {
        return fail(
            fmt::format("{} is not a PEM private key: {}", display_path(file), openssl_error()));
    }
    // Only Ed25519 keys are accepted; any other PEM private key type is refused after parsing.
    if (EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) {
        return fail(fmt::format("{} is not an Ed25519 key (make one with zel-publish keygen)",
                                display_path(file)));
    }
    return SigningKey(std::move(key));
}

std::string SigningKey::public_key_base64() const {
    return raw_public_key(key_->pkey);
}

std::string SigningKey::sign(std::string_view bytes) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 is signed in one shot with no digest (null md), which is why EVP_DigestSign is used
    // rather than update/final calls.
    bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // Fails by throwing rather than returning a Result, since a loaded Ed25519 key should always
    // produce a 64-byte signature.
    if (!ok || length != signature.size()) {
        // A loaded Ed25519 key always signs; failing here is a broken OpenSSL.
        throw std::runtime_error("Ed25519 signing failed: " + openssl_error());
    }
    return base64_encode(signature);
}

Result<std::string> generate_signing_key(const fs::path& file) {
    // The key exists only in memory until it is written; the unique_ptr below frees it on every
    // return.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (pkey == nullptr)
        return fail(fmt::format("cannot generate an Ed25519 key: {}", openssl_error()));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(pkey, &EVP_PKEY_free);
    // O_EXCL: an existing key is never overwritten, whatever it is.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST gets its own message so that an existing key file is reported as kept, not as an I/O
    // failure.
    if (fd < 0) {
        if (errno == EEXIST) {
            return fail(
                fmt::format("{} already exists; a key is never overwritten", display_path(file)));
        }
        return fail(fmt::format("cannot create {}: {}", display_path(file), os_error(errno)));
    }
    ::fchmod(fd, 0600);  // whatever the umask left
    // fdopen passes ownership of fd to the FILE, so fclose closes it. If fdopen fails, fd is
    // closed directly below.
    std::FILE* out = ::fdopen(fd, "wb");
    bool written = out != nullptr &&
                   PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The result is true only when both the PEM write and the close succeed, so buffered data that
    // fails to flush counts as a failure.
    written = (out != nullptr ? std::fclose(out) == 0 : (::close(fd), false)) && written;
    if (!written) {
        ::unlink(file.c_str());
        return fail(fmt::format("cannot write {}", display_path(file)));
    }
    // Returns the base64 public key the launcher is built with. It is empty if raw extraction
    // failed, even though the file was written.
    return raw_public_key(key.get());
}

}  // namespace zel::publish
