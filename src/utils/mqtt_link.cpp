/*
 * Runs one MQTT client connection on an event loop as a state machine. Open resolves the host,
 * connectNext tries each address with a non-blocking connect, onConnected starts TLS when a
 * context is given, and startMqtt sends CONNECT; the link is up once CONNACK accepts it. Callbacks
 * capture the generation gen_, and deferred ones also a weak pointer to alive_. teardown bumps the
 * generation and replaces alive_, so answers from an earlier attempt return without acting.
 * Outgoing bytes gather in out_ and are written by flush, usually through scheduleFlush. Incoming
 * bytes pass through the codec Reader to handlePacket and the owner's handlers.
 */
#include "utils/mqtt_link.hpp"

#include "utils/tls_error.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

namespace corvane::mqtt {

namespace {

// What one readable event may take in before the loop turns to other work.
constexpr size_t kReadBudget = 256 * 1024;
// A single TLS write call; partial writes continue where they stopped.
constexpr size_t kWriteChunk = 64 * 1024;
// An output buffer grown by a burst is given back once it has drained.
constexpr size_t kKeptOutput = 64 * 1024;

std::string Errno(int e) {
  return std::strerror(e);
}

// A clean TLS close, or a syscall failure with an empty error queue and rc 0, reads as "EOF". A
// syscall failure with rc nonzero gives errno's text, and anything else gives the handshake error
// text.
std::string TlsIoError(SSL* ssl, int rc, int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return "EOF";
  if (sslError == SSL_ERROR_SYSCALL) {
    if (ERR_peek_error() == 0) return rc == 0 ? "EOF" : Errno(errno);
  }
  return TlsHandshakeError(ssl).text();
}

}  // namespace

// The 1 MiB reader limit applies only until Open sets one from the options.
MqttLink::MqttLink(EventLoop& loop, std::string name, Handlers handlers)
    : loop_(loop), name_(std::move(name)), h_(std::move(handlers)), reader_(size_t{1} << 20) {}

MqttLink::~MqttLink() {
  teardown();
}

void MqttLink::Open(LinkOptions opts) {
  teardown();
  opts_ = std::move(opts);
  // Room for the longest topic and the packet id on top of the payload; the payload itself is
  // checked once the packet is cut out.
  reader_ = Reader(opts_.maxIncomingPayload + 2 + 65535 + 2);
  state_ = State::kResolving;
  const uint64_t gen = gen_;
  // One timer bounds the whole attempt (lookup, connect, TLS, CONNACK) and is cancelled once
  // CONNACK is accepted.
  connectTimer_ = loop_.After(opts_.connectTimeout, [this, gen] {
    if (gen != gen_) return;
    connectTimer_ = 0;
    end(Error(fmt::format("dial tcp {}:{}: connection attempt timed out", opts_.host, opts_.port)));
  });
  // The answer may come back after this link is gone: it holds the generation, not the link.
  std::weak_ptr<char> alive = alive_;
  Resolve(loop_, opts_.host, opts_.port, [this, gen, alive](Result<std::vector<SocketAddress>> r) {
    // alive is tested first because `this` may already be destroyed.
    if (alive.expired() || gen != gen_) return;
    if (!r) {
      end(r.error());
      return;
    }
    addrs_ = std::move(*r);
    nextAddr_ = 0;
    connectNext();
  });
}

void MqttLink::Close(bool graceful) {
  // DISCONNECT goes out only on an up link, and the drained handler is not called for it.
  if (graceful && state_ == State::kUp && fd_ >= 0) {
    // Best effort: what the socket takes at once.
    WriteDisconnect(out_);
    flush(/*notify=*/false);
  }
  teardown();
}

void MqttLink::teardown() {
  // A new generation invalidates every watch and timer callback already handed to the loop.
  ++gen_;
  // Answers still on their way (a name lookup, a deferred flush) find this expired and leave.
  alive_ = std::make_shared<char>();
  if (connectTimer_) loop_.Cancel(std::exchange(connectTimer_, 0));
  if (keepAliveTimer_) loop_.Cancel(std::exchange(keepAliveTimer_, 0));
  if (fd_ >= 0) {
    loop_.Unwatch(fd_);
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
  }
  state_ = State::kIdle;
  events_ = 0;
  tlsWantsWrite_ = false;
  tlsRetryLen_ = 0;
  out_.clear();
  if (out_.capacity() > kKeptOutput) std::string().swap(out_);
  outSent_ = 0;
  flushScheduled_ = false;
  reader_.Reset();
  pingOut_ = false;
  addrs_.clear();
}

void MqttLink::end(const Error& err) {
  // Read before teardown, which resets the state to idle.
  const bool wasUp = state_ == State::kUp;
  teardown();
  if (wasUp) {
    // Handlers run after teardown, so they see an idle link.
    if (h_.lost) h_.lost(err);
  } else if (h_.failed) {
    h_.failed(err);
  }
}

void MqttLink::connectNext() {
  // nextAddr_ is advanced first, so a connect that fails later in onSocket resumes with the
  // following address.
  while (nextAddr_ < addrs_.size()) {
    const SocketAddress& a = addrs_[nextAddr_++];
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastDialError_ =
          Error(fmt::format("dial tcp {}:{}: socket: {}", opts_.host, opts_.port, Errno(errno)));
      continue;
    }
    // TCP_NODELAY sends small packets such as acknowledgements and pings without Nagle delay.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    // rc 0 (an immediate connect) proceeds at once; EINPROGRESS waits for writability.
    if (rc == 0 || errno == EINPROGRESS) {
      fd_ = fd;
      state_ = State::kConnecting;
      events_ = EPOLLOUT;
      const uint64_t gen = gen_;
      loop_.Watch(fd_, events_, [this, gen](uint32_t ev) {
        if (gen == gen_) onSocket(ev);
      });
      if (rc == 0) onConnected();
      return;
    }
    lastDialError_ =
        Error(fmt::format("dial tcp {}:{}: connect: {}", opts_.host, opts_.port, Errno(errno)));
    ::close(fd);
  }
  end(lastDialError_);
}

void MqttLink::setEvents(bool wantRead, bool wantWrite) {
  uint32_t ev = (wantRead ? EPOLLIN : 0u) | (wantWrite ? EPOLLOUT : 0u);
  // Skips the system call when the mask is unchanged or no socket is open.
  if (ev == events_ || fd_ < 0) return;
  events_ = ev;
  loop_.SetEvents(fd_, ev);
}

void MqttLink::onSocket(uint32_t events) {
  // Captured because readSome can end or reopen the link before the write half runs.
  const uint64_t gen = gen_;
  switch (state_) {
    case State::kConnecting: {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      // After a non-blocking connect, SO_ERROR holds its outcome.
      if (err != 0) {
        lastDialError_ =
            Error(fmt::format("dial tcp {}:{}: connect: {}", opts_.host, opts_.port, Errno(err)));
        loop_.Unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
        connectNext();
        return;
      }
      onConnected();
      return;
    }
    case State::kHandshaking:
      handshake();
      return;
    case State::kWaitingConnack:
    case State::kUp:
      // Errors and hang-ups go through the read path, so recv or SSL_read reports them.
      if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        readSome();
        if (gen != gen_) return;
      }
      if (events & EPOLLOUT) {
        // A TLS read that needed to write is retried now that the socket is writable, before
        // normal output.
        if (tlsWantsWrite_) {
          tlsWantsWrite_ = false;
          readSome();
          if (gen != gen_) return;
        }
        flush();
      }
      return;
    default:
      return;
  }
}

void MqttLink::onConnected() {
  if (!opts_.tls) {
    startMqtt();
    return;
  }
  ERR_clear_error();
  ssl_ = SSL_new(opts_.tls.get());
  if (!ssl_) {
    end(Error("tls: can't create a session"));
    return;
  }
  SSL_set_fd(ssl_, fd_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An IP literal is checked against the certificate's IP addresses; any other host is sent as SNI
  // and checked as a host name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, opts_.host.c_str()) != 1) {
    ERR_clear_error();
    SSL_set_tlsext_host_name(ssl_, opts_.host.c_str());
    SSL_set1_host(ssl_, opts_.host.c_str());
  }
  state_ = State::kHandshaking;
  handshake();
}

void MqttLink::handshake() {
  ERR_clear_error();
  int r = SSL_connect(ssl_);
  if (r == 1) {
    startMqtt();
    return;
  }
  // On WANT_READ or WANT_WRITE, interest is set and the next socket event re-enters handshake in
  // the same state.
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      setEvents(true, false);
      return;
    case SSL_ERROR_WANT_WRITE:
      setEvents(true, true);
      return;
    default:
      end(TlsHandshakeError(ssl_));
      return;
  }
}

void MqttLink::startMqtt() {
  state_ = State::kWaitingConnack;
  // CONNECT goes out through the deferred flush; only reads are watched until output blocks.
  setEvents(true, false);
  ConnectParams p;
  p.clientId = opts_.clientId;
  if (opts_.username) p.username = *opts_.username;
  if (opts_.password) p.password = *opts_.password;
  p.cleanSession = opts_.cleanSession;
  // The keep-alive is sent as seconds in 16 bits.
  p.keepAliveSeconds = static_cast<uint16_t>(opts_.keepAlive.count());
  WriteConnect(out_, p);
  scheduleFlush();
}

void MqttLink::readSome() {
  const uint64_t gen = gen_;
  size_t taken = 0;
  for (;;) {
    std::span<char> space = reader_.Space();
    size_t got = 0;
    if (ssl_) {
      ERR_clear_error();
      int r =
          SSL_read(ssl_, space.data(), static_cast<int>(std::min<size_t>(space.size(), INT_MAX)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_WANT_WRITE) {
          tlsWantsWrite_ = true;
          setEvents(true, true);
          break;
        }
        // A refusal of our certificate arrives here with TLS 1.3, before any MQTT packet.
        end(Error(state_ == State::kWaitingConnack ? TlsHandshakeError(ssl_).text()
                                                   : TlsIoError(ssl_, r, e)));
        return;
      }
      got = static_cast<size_t>(r);
    } else {
      ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        end(Error(Errno(errno)));
        return;
      }
      if (n == 0) {
        end(Error("EOF"));
        return;
      }
      got = static_cast<size_t>(n);
    }
    reader_.Commit(got);
    for (;;) {
      auto st = reader_.Next();
      if (st == Reader::Status::kNeedMore) break;
      if (st == Reader::Status::kError) {
        end(Error(fmt::format("protocol error: {}", reader_.error())));
        return;
      }
      if (st == Reader::Status::kOversized) {
        const OversizedPublish& o = reader_.oversized();
        // The handler may close or reopen the link, so the generation is checked before the
        // acknowledgement is written.
        if (h_.oversized) h_.oversized(o);
        if (gen != gen_) return;
        // Acknowledged, so the broker does not send it again.
        if (o.qos == 1) WriteAck(out_, PacketType::kPuback, o.id);
        if (o.qos == 2) WriteAck(out_, PacketType::kPubrec, o.id);
        if (o.qos > 0) scheduleFlush();
        continue;
      }
      if (!handlePacket()) return;
      if (gen != gen_) return;
    }
    taken += got;
    // A short read of a plain socket emptied it; TLS may hold decrypted bytes the socket no
    // longer shows, so it reads until it is told to wait.
    if (!ssl_ && got < space.size()) break;
    if (taken >= kReadBudget) {
      // The socket may show nothing new for bytes TLS already holds, so a deferred call continues
      // once other work has run.
      if (ssl_ && SSL_has_pending(ssl_)) {
        std::weak_ptr<char> alive = alive_;
        loop_.Defer([this, gen, alive] {
          if (!alive.expired() && gen == gen_) readSome();
        });
      }
      break;
    }
  }
}

// Returns false when the link ended or was restarted, which makes readSome stop at once.
bool MqttLink::handlePacket() {
  const Packet& p = reader_.packet();
  const uint64_t gen = gen_;
  if (state_ == State::kWaitingConnack) {
    if (p.type != PacketType::kConnack) {
      end(Error("protocol error: packet before CONNACK"));
      return false;
    }
    auto ack = ParseConnack(p);
    if (!ack) {
      end(Error(fmt::format("protocol error: {}", ack.error().text())));
      return false;
    }
    if (ack->returnCode != 0) {
      end(Error(ConnackText(ack->returnCode)));
      return false;
    }
    if (connectTimer_) loop_.Cancel(std::exchange(connectTimer_, 0));
    state_ = State::kUp;
    lastSent_ = loop_.Now();
    armKeepAlive();
    if (h_.up) h_.up(ack->sessionPresent);
    return gen == gen_;
  }
  switch (p.type) {
    case PacketType::kPublish: {
      auto pub = ParsePublish(p);
      if (!pub) {
        end(Error(fmt::format("protocol error: {}", pub.error().text())));
        return false;
      }
      const uint16_t id = pub->id;
      const uint8_t qos = pub->qos;
      // The reader admitted room for the longest topic, so the payload limit is enforced here. The
      // packet is acknowledged below either way.
      if (pub->payload.size() > opts_.maxIncomingPayload) {
        if (h_.oversized) {
          OversizedPublish o;
          o.topic = std::string(pub->topic);
          o.id = id;
          o.qos = qos;
          o.size = p.body.size();
          h_.oversized(o);
        }
      } else if (h_.message) {
        h_.message(*pub);
      }
      // A handler may have closed or reopened the link; nothing more is written to it then.
      if (gen != gen_) return false;
      if (qos == 1) WriteAck(out_, PacketType::kPuback, id);
      if (qos == 2) WriteAck(out_, PacketType::kPubrec, id);
      if (qos > 0) scheduleFlush();
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kPubcomp: {
      auto id = ParsePacketId(p);
      // PUBACK and PUBCOMP both complete an outgoing publish; a malformed id is ignored.
      if (id && h_.acked) h_.acked(*id);
      return gen == gen_;
    }
    case PacketType::kPubrec:
      // PUBREC is answered with PUBREL, the second step of a QoS 2 send.
      if (auto id = ParsePacketId(p)) {
        WriteAck(out_, PacketType::kPubrel, *id);
        scheduleFlush();
      }
      return true;
    case PacketType::kPubrel:
      if (auto id = ParsePacketId(p)) {
        WriteAck(out_, PacketType::kPubcomp, *id);
        scheduleFlush();
      }
      return true;
    case PacketType::kSuback: {
      auto s = ParseSuback(p);
      if (s && h_.subacked) h_.subacked(*s);
      return gen == gen_;
    }
    case PacketType::kUnsuback: {
      auto id = ParsePacketId(p);
      if (id && h_.unsubacked) h_.unsubacked(*id);
      return gen == gen_;
    }
    case PacketType::kPingresp:
      // The ping is answered; keepAliveDue pings again only after another idle interval.
      pingOut_ = false;
      return true;
    default:
      end(Error(
          fmt::format("protocol error: unexpected packet type {}", static_cast<int>(p.type))));
      return false;
  }
}

void MqttLink::Send(std::string_view packet) {
  // Packets are dropped unless the link is up.
  if (state_ != State::kUp) return;
  out_.append(packet);
  scheduleFlush();
}

void MqttLink::scheduleFlush() {
  // At most one deferred flush is pending, so several Sends in one turn share one write.
  if (flushScheduled_) return;
  flushScheduled_ = true;
  const uint64_t gen = gen_;
  std::weak_ptr<char> alive = alive_;
  loop_.Defer([this, gen, alive] {
    if (alive.expired() || gen != gen_) return;
    flushScheduled_ = false;
    flush();
  });
}

void MqttLink::flush(bool notify) {
  // While a TLS read waits for writability, writing would interleave with it; onSocket clears the
  // flag and reads first.
  if (fd_ < 0 || tlsWantsWrite_) return;
  if (state_ != State::kUp && state_ != State::kWaitingConnack) return;
  bool wrote = false;
  while (outSent_ < out_.size()) {
    size_t n = 0;
    if (ssl_) {
      // After WANT_WRITE or WANT_READ, OpenSSL needs the retry with the same length, so
      // tlsRetryLen_ keeps it.
      size_t len = tlsRetryLen_ ? tlsRetryLen_ : std::min(out_.size() - outSent_, kWriteChunk);
      ERR_clear_error();
      int r = SSL_write(ssl_, out_.data() + outSent_, static_cast<int>(len));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          tlsRetryLen_ = len;
          setEvents(true, true);
          break;
        }
        const Error err(TlsIoError(ssl_, r, e));
        if (state_ == State::kWaitingConnack) {
          // With TLS 1.3 the broker judges our certificate after our handshake is done: its
          // refusal may sit unread behind the reset our CONNECT caused. Read it out first.
          const uint64_t gen = gen_;
          readSome();
          if (gen != gen_) return;
        }
        end(err);
        return;
      }
      tlsRetryLen_ = 0;
      n = static_cast<size_t>(r);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      ssize_t r = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          setEvents(true, true);
          break;
        }
        end(Error(Errno(errno)));
        return;
      }
      n = static_cast<size_t>(r);
    }
    outSent_ += n;
    wrote = true;
  }
  // Keep-alive timing counts from the last write on an up link.
  if (wrote && state_ == State::kUp) lastSent_ = loop_.Now();
  if (outSent_ == out_.size()) {
    // Write interest set means an earlier flush was blocked and the owner may be waiting on it.
    const bool wasHeld = (events_ & EPOLLOUT) != 0;
    out_.clear();
    outSent_ = 0;
    if (out_.capacity() > kKeptOutput) std::string().swap(out_);
    setEvents(true, false);
    // Also when the socket took it all at once: an owner that holds output back until this is
    // written hears of it no other way.
    if ((wasHeld || wrote) && notify && state_ == State::kUp && h_.drained) h_.drained();
  }
}

void MqttLink::armKeepAlive() {
  if (keepAliveTimer_) loop_.Cancel(std::exchange(keepAliveTimer_, 0));
  if (opts_.keepAlive.count() <= 0) return;
  // The timer fires at lastSent_ + keepAlive, or at an earlier ping deadline: 30 s after a send at
  // t=100 gives 130, while a deadline at 125 gives 125.
  Clock::SteadyTime when = lastSent_ + opts_.keepAlive;
  if (pingOut_ && pingDeadline_ < when) when = pingDeadline_;
  const uint64_t gen = gen_;
  keepAliveTimer_ = loop_.At(when, [this, gen] {
    if (gen != gen_) return;
    keepAliveTimer_ = 0;
    keepAliveDue();
  });
}

void MqttLink::keepAliveDue() {
  const auto now = loop_.Now();
  if (pingOut_ && now >= pingDeadline_) {
    end(Error("keepalive timeout: no answer to a ping"));
    return;
  }
  // Any write since then pushes the ping back; the timer is simply re-armed for the new idle end.
  if (!pingOut_ && now - lastSent_ >= opts_.keepAlive) {
    WritePingreq(out_);
    pingOut_ = true;
    pingDeadline_ = now + opts_.pingTimeout;
    // The next idle interval counts from the ping itself.
    lastSent_ = now;
    scheduleFlush();
  }
  armKeepAlive();
}

uint16_t MqttLink::NewId() {
  // All 65535 nonzero ids are taken; 0 signals that none is free.
  if (idsInUse_ >= 65535) return 0;
  uint16_t id = lastId_;
  // The search starts after the last id issued and wraps, skipping 0: after 65535 comes 1.
  do {
    id = static_cast<uint16_t>(id + 1);
  } while (id == 0 || ids_.test(id));
  ids_.set(id);
  ++idsInUse_;
  lastId_ = id;
  return id;
}

void MqttLink::ReleaseId(uint16_t id) {
  // Id 0 and ids not in use are ignored, so a second release leaves the count intact.
  if (id == 0 || !ids_.test(id)) return;
  ids_.reset(id);
  --idsInUse_;
}

}  // namespace corvane::mqtt
