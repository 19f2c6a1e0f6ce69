#include "internal/testutil/testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace vb::testutil {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(10));
  }
  return cond();
}

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = std::move(tmpl);
}

ScratchDir::~ScratchDir() {
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

Argv::Argv(std::string_view program, std::vector<std::string> args) {
  words_.reserve(args.size() + 1);
  words_.emplace_back(program);
  for (auto& a : args) words_.push_back(std::move(a));
}

char** Argv::Data() {
  ptrs_.clear();
  for (auto& w : words_) ptrs_.push_back(w.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

core::Result<std::pair<std::unique_ptr<net::TCPConn>, std::unique_ptr<net::TCPConn>>> LoopbackPair(
    net::Addr local) {
  auto ln = net::Listen(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return core::Fail(ln.error());
  auto dialed = net::Dial(core::Context::Background(), (*ln)->Addr(), local);
  if (!dialed) return core::Fail(dialed.error());
  auto accepted = (*ln)->Accept(core::Context::Background());
  if (!accepted) return core::Fail(accepted.error());
  return std::make_pair(std::move(*dialed), std::move(*accepted));
}

}  // namespace vb::testutil
