#pragma once
// CvKeyStore: the hub's store of remote clients' public keys and both halves of the key
// exchange: the signed-nonce challenge sent over a session, and the registration of the answer.
// Thread-safety: every member is safe to call from any thread.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "session/nonce_signature.hpp"
#include "session/session.hpp"
#include "utils/error.hpp"
#include "zelk/message.hpp"
#include "zelk/security/key_store.hpp"

namespace corvane::session {

class CvKeyStore {
 public:
  // NewCvKeyStore: an empty path selects the default store file.
  explicit CvKeyStore(const std::string& storePath, RandomSource random = SystemRandom);
  CvKeyStore(const CvKeyStore&) = delete;
  CvKeyStore& operator=(const CvKeyStore&) = delete;

  zelk::security::KeyStore& PublicKeyStore() { return *publicKeyStore; }
  const std::string& Path() const { return path_; }
  Result<std::string> GetNonce() const;

  // Sends the session's client a fresh challenge ("evt.auth.get_client_key").
  Status RequestKeyFromRemoteClient(const std::shared_ptr<Session>& s);
  // Registers the key of a "cmd.auth.set_client_key" answer once its signed nonce checks out.
  Status RegisterKeyFromRemoteClient(const zelk::ZelkMessage* msg);

 private:
  using UserDevice = std::pair<std::string, std::string>;
  Status registerKey(const zelk::ZelkMessage& msg);
  // The nonce last sent to that user's device, removed so it can be checked only once.
  std::optional<std::string> takeNonce(const UserDevice& who);

  const std::string path_;
  const RandomSource random_;
  std::unique_ptr<zelk::security::KeyStore> publicKeyStore;
  std::mutex mu_;
  std::map<UserDevice, std::string> nonces_;  // guarded by mu_
  std::deque<UserDevice> nonceOrder_;         // guarded by mu_, oldest first
};

}  // namespace corvane::session
