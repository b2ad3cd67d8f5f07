/*
 * Loads the long-term identity key from a file or the keychain, and creates and saves one when
 * none is stored yet. Both paths share the same steps: the scalar is stored as 64 hex digits,
 * parsed back with a range check, and turned into an Identity whose id and public text are derived
 * from it. A new key is returned only after it has been saved. A store that can't be read, or
 * holds a damaged key, gives an error and is never overwritten with a new key.
 */
#include "peer/identity.h"

#include <string.h>

#include <system_error>

#include "base/files.h"
#include "base/private_files.h"
#include "base/text.h"
#include "store/keychain.h"
#include "text.h"

namespace peer {

namespace {

// Wipes a text that held key digits when it goes out of scope.
struct WipeOnExit {
  // A reference, so the guard must be declared after the text it wipes and go out of scope first.
  std::string& text;
  ~WipeOnExit() { explicit_bzero(text.data(), text.size()); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing at the path, or a file where a folder of it should be.
bool missing(const base::Result<base::FileInfo>& info) {
  // Other errors, such as denied access, don't count as missing. The caller then tries to read and
  // reports the failure instead of replacing a key that may exist.
  if (info) return false;
  const auto code = info.error().code();
  return code && (*code == std::errc::no_such_file_or_directory || *code == std::errc::not_a_directory);
}

}  // namespace

Identity identity_from_key(const PrivateKey& key) {
  const auto& point = key.public_point();
  return Identity{key_id(point), encode_base64url(point), key};
}

std::string stored_identity_text(const PrivateKey& key) {
  // scalar() hands out a copy, wiped below once the digits are made. The returned text is just as
  // secret, and the caller has to wipe it.
  std::array<uint8_t, 32> scalar = key.scalar();
  std::string text = hex_lower(scalar);
  explicit_bzero(scalar.data(), scalar.size());
  return text;
}

base::Result<PrivateKey> parse_stored_identity(std::string_view text) {
  // Tolerates white space around the digits, such as a final newline.
  const std::string_view digits = base::text::trim_white_space(text);
  if (digits.size() != 64) return base::fail("the stored identity key is malformed");
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      explicit_bzero(bytes.data(), bytes.size());
      return base::fail("the stored identity key is malformed");
    }
    // The digits '4' and 'f' give 4 << 4 | 15, which is 0x4f.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  auto key = PrivateKey::from_bytes(bytes);
  explicit_bzero(bytes.data(), bytes.size());
  return key;
}

base::Status write_identity_file(const std::filesystem::path& path, std::string_view digits) {
  std::filesystem::path temp = path;
  // The key is written beside its target and then renamed, so a failed write can't leave half a
  // key at path. For example, a.key is first written as a.key.tmp.
  temp.replace_extension("key.tmp");
  VANTRY_CHECK(base::write_private_file(temp, digits));
  if (auto moved = base::rename_file(temp, path); !moved) {
    // A failed clean-up is ignored so that the caller sees the rename's error.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return moved;
  }
  return {};
}

base::Result<Identity> load_identity_file(const std::filesystem::path& path) {
  if (missing(base::file_info(path))) {
    VANTRY_CHECK(base::create_private_dirs(path.parent_path()));
    PrivateKey key = generate_identity_key();
    std::string digits = stored_identity_text(key);
    WipeOnExit wipe{digits};
    VANTRY_CHECK(write_identity_file(path, digits));
    return identity_from_key(key);
  }
  auto read = base::read_private_file(path);
  if (!read) return base::fail(read.error().context(fmt::format("reading {}", path.string())));
  std::string text = std::move(*read);
  WipeOnExit wipe{text};
  if (first_invalid_utf8(text))
    return base::fail(base::Error("the file isn't UTF-8 text").context(fmt::format("reading {}", path.string())));
  PrivateKey key = VANTRY_TRY(parse_stored_identity(text));
  return identity_from_key(key);
}

base::Result<Identity> load_identity_from(base::Result<std::unique_ptr<CredentialEntry>> opened) {
  if (!opened) return base::fail(opened.error().context("opening the keychain"));
  CredentialEntry& entry = **opened;
  auto stored = entry.read();
  if (!stored) return base::fail(stored.error().context("reading the identity key from the keychain"));
  // An empty value means the entry doesn't exist yet. A failed read has already returned above, so
  // it can't lead to a new key.
  if (*stored) {
    std::string text = std::move(**stored);
    WipeOnExit wipe{text};
    // A damaged key fails here and the entry stays untouched.
    PrivateKey key = VANTRY_TRY(parse_stored_identity(text));
    return identity_from_key(key);
  }
  PrivateKey key = generate_identity_key();
  std::string digits = stored_identity_text(key);
  WipeOnExit wipe{digits};
  if (auto saved = entry.write(digits); !saved)
    return base::fail(saved.error().context("saving the identity key in the keychain"));
  return identity_from_key(key);
}

base::Result<Identity> load_identity(const IdentityStore& store) {
  if (store.kind == IdentityStore::Kind::File) return load_identity_file(store.path);
  return load_identity_from(open_keychain_entry(kKeychainService, kKeychainUser));
}

}  // namespace peer
