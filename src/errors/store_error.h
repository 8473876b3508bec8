// The store error: failures of the storage layer (the back-end implementations of the federation
// directory, blobs, blackhole rules, accord keys and trace deletion, opening the SQLite store with
// its migrations) and the admission refusals of fountain content, aggregation metadata and
// storage budgets, which it wraps. A wrapping variant answers the inner error's code, so a
// schema error keeps its `schema_` code through any number of store and ingest layers.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/aggregation_meta_error.h"
#include "errors/error_base.h"
#include "errors/fountain_admit_error.h"
#include "errors/schema_error.h"
#include "errors/storage_contention_error.h"

namespace rodad::errors {

namespace store {
using Schema = Wrap<"schema: {}", SchemaError>;
using NotImplemented = StaticDetail<"store_not_implemented", "not implemented: {}">;
using Backend = Detail<"store_backend", "backend: {}">;
using FountainAdmission = Wrap<"fountain admission rejected: {}", FountainAdmitError>;
// Stored fountain content that no longer matches its commitments; no `store_` prefix.
using FountainIntegrity = Detail<"fountain_integrity", "fountain integrity: {}">;
using AggregationMeta = Wrap<"aggregation meta rejected: {}", AggregationMetaError>;
using StorageBudgetInstall = Wrap<"storage budget install rejected: {}", StorageContentionError>;
using Migration = Detail<"store_migration", "migration: {}">;
// Fountain content under an id whose manifest another publisher's key (or another unit) holds: the
// first manifest stays, and the sender is told whose it is so that it can choose another id.
using FountainConflict = Detail<"fountain_conflict", "fountain conflict: {}">;
}  // namespace store

using StoreErrorVariants = Variants<
    store::Schema, store::NotImplemented, store::Backend, store::FountainAdmission, store::FountainIntegrity,
    store::AggregationMeta, store::StorageBudgetInstall, store::Migration, store::FountainConflict>;

class StoreError : public ErrorOf<StoreErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<StoreErrorVariants>;

// The store error's code as a static text.
inline std::string_view store_error_kind(const StoreError& e) { return e.code(); }

}  // namespace rodad::errors
