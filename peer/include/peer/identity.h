#pragma once
// The desktop's lasting identity: one P-256 key per installation, kept in the
// user's Secret Service keyring or, when the data folder comes from the
// environment, in the file "identity.key". A stored key that is damaged is
// never replaced by a new one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/crypto.h"

namespace peer {

// Where the stored key lives.
struct IdentityStore {
  enum class Kind { Keychain, File };
  Kind kind = Kind::Keychain;
  std::filesystem::path path;  // File only

  static IdentityStore keychain() { return {}; }
  static IdentityStore file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
  bool operator==(const IdentityStore&) const = default;
};

// The keyring entry's address; its secret is the 64-digit key text.
inline constexpr std::string_view kKeychainService = "velmaro-vantry";
inline constexpr std::string_view kKeychainUser = "identity";

struct Identity {
  std::string vantry_id;   // 32 lowercase hex digits
  std::string public_key;  // 87 characters: base64url of the uncompressed point
  PrivateKey private_key;
};

// The identity of a key; never fails.
Identity identity_from_key(const PrivateKey& key);

// The stored form: 64 lowercase hex digits, nothing before or after. The
// caller wipes the text when done with it.
std::string stored_identity_text(const PrivateKey& key);

// Unicode white space around 64 hex digits (either case) is accepted;
// otherwise "the stored identity key is malformed". Zero or a value not below
// the group order gives "the stored identity key is invalid".
base::Result<PrivateKey> parse_stored_identity(std::string_view text);

// Loads the key from `store`, or makes and saves one when the store has none.
// Keychain failures carry the context "opening the keychain", "reading the
// identity key from the keychain" or "saving the identity key in the
// keychain"; a stored key that does not parse fails with the parse error and
// stays as it is. Runs once, before the phone link's threads start.
base::Result<Identity> load_identity(const IdentityStore& store);

// The file branch of load_identity: with no file at `path` its folder is
// made (0700 for each level made) and a new key written; otherwise the file
// is read ("reading {path}" on failure) and parsed.
base::Result<Identity> load_identity_file(const std::filesystem::path& path);

// Writes the digits to path with its extension replaced by "key.tmp", created
// afresh with mode 0600 and never through a link, then renames it onto
// `path`. File-system errors come back as the system reports them.
base::Status write_identity_file(const std::filesystem::path& path, std::string_view digits);

}  // namespace peer
