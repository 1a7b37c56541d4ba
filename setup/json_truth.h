// Whether a JSON value counts as true: null, false, zero, an empty text, an
// empty array and an empty object are false, every other value is true, so
// that a member set to "nothing" in any of JSON's ways counts as not given.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace model_setup {

template <typename Json>
bool json_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.template get<long long>() != 0;
  if (value.is_number_float()) return value.template get<double>() != 0.0;
  // nlohmann's empty() is false for every text, so texts are measured apart.
  if (value.is_string()) return !value.template get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace model_setup
