/*
 * Makes the release material for the tests: archives built in memory with libarchive, signatures
 * made by running the minisign program, and digests from OpenSSL. A Signer generates its key pair
 * on construction and then passes messages and signatures to and from minisign through files in
 * its own folder. Failures in hashing, in writing an archive header or in running minisign are
 * thrown as exceptions.
 */
#include "support/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "base/process.h"
#include "base/base64.h"

namespace updater_test {

std::string blake2b_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b-512 is not available");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first: 0xa7 gives "a7". The 64-byte digest becomes 128 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

// The callback through which libarchive delivers output; out is the string given to
// archive_write_open. Returning n tells it that the whole block was taken.
la_ssize_t append(struct archive*, void* out, const void* buffer, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), n);
  return static_cast<la_ssize_t>(n);
}

// Fails both when minisign could not be run and when it ended with an error; the message then
// carries the launch error or the program's own output.
void run(const std::vector<std::string>& args) {
  auto r = base::run_captured("minisign", args);
  if (!r || !r->status.success())
    throw std::runtime_error("minisign failed: " + (r ? r->err + r->out : r.error().display()));
}

}  // namespace

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the gzip stream
  // Filter, format and block setting have to be in place before the archive is opened.
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header records the size ahead of the data, so it must be known before the header
        // is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::HardLink:
        // A hard link is stored as a regular entry that names its target and carries no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    // Anything but ARCHIVE_OK throws, a warning included.
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == ArchiveEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the tar and gzip streams into out, so the string is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Signer::Signer() {
  // -W makes a key without a password, so minisign does not stop to ask for one, here or when
  // signing.
  run({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.key").string()});
}

std::string Signer::public_key_file() const { return read_file(dir_ / "key.pub"); }
// Encodes the whole text of the key file, comment line included, not just the key line.
std::string Signer::public_key_base64() const { return base64(public_key_file()); }

std::string Signer::sign(const std::string& bytes, const std::string& trusted_comment, bool legacy) const {
  auto message = dir_ / "message";
  auto sig = dir_ / "message.minisig";
  write_file(message, bytes);
  // The file names are the same on every call; removing the old signature means that the one read
  // below comes from this run.
  std::filesystem::remove(sig);
  std::vector<std::string> args{"-S", "-s", (dir_ / "key.key").string(), "-m", message.string(),
                                "-x", sig.string(), "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  run(args);
  return read_file(sig);
}

std::string base64(const std::string& bytes) { return base::base64_encode(bytes, base::Base64::padded); }

}  // namespace updater_test
