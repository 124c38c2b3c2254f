#include "ledger/connection.h"

#include <utility>

namespace ledger {
namespace {

DbError closed_error() { return DbError{"the database connection is closed"}; }

}  // namespace

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)), owned_(other.owned_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    backend_ = std::exchange(other.backend_, nullptr);
    owned_ = other.owned_;
  }
  return *this;
}

void Statement::release() {
  if (backend_ == nullptr) return;
  if (owned_) {
    delete backend_;
  } else {
    backend_->reset();
  }
  backend_ = nullptr;
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (!backend_) return std::unexpected(closed_error());
  return backend_->prepare(sql);
}

DbResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!backend_) return std::unexpected(closed_error());
  return backend_->prepare_cached(sql);
}

}  // namespace ledger
