/*
 * Builds the report service on a shared pool and hands scope lookups to rbac::Checker.
 */
#include "report/service.h"

namespace kestrelon::report {

Service::Service(std::shared_ptr<db::Pool> pool) : pool_(pool), checker_(std::move(pool)) {}

Result<Scope> Service::ScopeFor(const models::Actor& actor) const { return checker_.ScopeFor(actor); }

}  // namespace kestrelon::report
