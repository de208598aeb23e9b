// The update engine's one error type. Each kind carries a fixed Portuguese
// message; that message is the only form in which an error leaves the engine.
#pragma once

#include <string>
#include <variant>

#include "base/os.h"
#include "base/result.h"

namespace talmor::updater {

namespace kind {
struct Network {
    std::string reason;
};
struct BadResponse {
    std::string reason;
};
struct Disk {
    std::string path;
    IoError error;
};
struct CrcMismatch {
    std::string path;
    std::string got;       // CRC text of the bytes received
    std::string expected;  // the manifest's CRC text
};
struct SuspiciousPath {
    std::string path;  // as the manifest wrote it
};
struct SignatureRejected {
    std::string reason;
};
struct HashMismatch {
    std::string path;
};
struct HostNotAllowed {
    std::string address;
};
struct RemovedByAntivirus {
    std::string label;
};
struct BlockedByWindows {
    std::string label;
};
}  // namespace kind

class UpdateError {
  public:
    // The kinds, in their declared order.
    using Kind =
        std::variant<kind::Network, kind::BadResponse, kind::Disk, kind::CrcMismatch,
                     kind::SuspiciousPath, kind::SignatureRejected, kind::HashMismatch,
                     kind::HostNotAllowed, kind::RemovedByAntivirus, kind::BlockedByWindows>;

    template <class K>
    requires std::is_constructible_v<Kind, K&&> UpdateError(K&& k) : kind_(std::forward<K>(k)) {}

    static UpdateError network(std::string reason) { return kind::Network{std::move(reason)}; }
    static UpdateError bad_response(std::string reason) {
        return kind::BadResponse{std::move(reason)};
    }
    static UpdateError disk(std::string path, IoError error) {
        return kind::Disk{std::move(path), std::move(error)};
    }
    static UpdateError crc_mismatch(std::string path, std::string got, std::string expected) {
        return kind::CrcMismatch{std::move(path), std::move(got), std::move(expected)};
    }
    static UpdateError suspicious_path(std::string path) {
        return kind::SuspiciousPath{std::move(path)};
    }
    static UpdateError signature_rejected(std::string reason) {
        return kind::SignatureRejected{std::move(reason)};
    }
    static UpdateError hash_mismatch(std::string path) {
        return kind::HashMismatch{std::move(path)};
    }
    static UpdateError host_not_allowed(std::string address) {
        return kind::HostNotAllowed{std::move(address)};
    }
    static UpdateError removed_by_antivirus(std::string label) {
        return kind::RemovedByAntivirus{std::move(label)};
    }
    static UpdateError blocked_by_windows(std::string label) {
        return kind::BlockedByWindows{std::move(label)};
    }

    // Position of the kind in the declared order (0 = Network … 9 = BlockedByWindows).
    std::size_t index() const { return kind_.index(); }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    template <class K>
    const K* get() const {
        return std::get_if<K>(&kind_);
    }
    const Kind& kind() const { return kind_; }

    // The player-facing Portuguese message.
    std::string message() const;
    void write_message(std::string& sink) const;

  private:
    Kind kind_;
};

template <class T>
using UpdateResult = Result<T, UpdateError>;

}  // namespace talmor::updater
