#pragma once

// The object store's schema of version 20: every stored type with its primary key and indexed
// properties, and every embedded type.

#include <optional>
#include <string>
#include <vector>

#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"

struct ObjectTypeSchema {
  std::string name;
  ltv::store::Kind kind;
  std::optional<std::string> primaryKey;
  std::vector<std::string> indexed;
  std::vector<ltv::store::Property> properties;
};

// The 13 stored types, then the 14 embedded ones.
const std::vector<ObjectTypeSchema>& storeSchema();
// The tables of the stored types, which a new store file is created with.
std::vector<ltv::store::TableLayout> storeTables();
