#include "panel/sspanel_config.h"

#include "base/format.h"
#include "base/json_record.h"
#include "net/answer_limits.h"

namespace nimbo {
namespace {

/// A `RecordReader` that also takes a record written as the array of its members, in the order in
/// which they are asked for.
class FieldReader {
 public:
  explicit FieldReader(const Json& record) : record_(record) {}

  template <typename T>
  FieldReader& required(const char* key, T& field) {
    return read(key, field, "missing field");
  }

  template <typename T>
  FieldReader& optional(const char* key, T& field) {
    return read(key, field, {});
  }

  TextResult<void> finish() const {
    if (!record_.is_structured()) return fail(std::string("expected an object"));
    if (elements(record_).size() > position_) return fail(std::string("invalid length"));
    if (!error_.empty()) return fail(error_);
    return {};
  }

  bool ok() const { return finish().has_value(); }

 private:
  template <typename T>
  FieldReader& read(const char* key, T& field, std::string_view fault_when_absent) {
    const Json* value = find(key);
    std::string_view fault = fault_when_absent;
    if (value) fault = read_json(*value, field) ? "" : "invalid value for field";
    if (is_repeated_key(record_, key)) fault = "duplicate field";
    if (error_.empty() && !fault.empty()) error_ = fmt::format("{} `{}`", fault, key);
    return *this;
  }

  const Json* find(const char* key) {
    const size_t index = position_++;
    if (record_.is_array()) return index < record_.size() ? &record_[index] : nullptr;
    return record_.contains(key) ? &record_[key] : nullptr;
  }

  const Json& record_;
  size_t position_ = 0;
  std::string error_;
};

}  // namespace

// Outside the anonymous namespace, where the readers of lists and optionals would not find them.

static bool read_json(const Json& json, SSPanelRegisterConfig& out) {
  return FieldReader(json)
      .optional("emailVerify", out.email_verify)
      .optional("inviteForce", out.invite_force)
      .optional("emailSuffix", out.email_suffix)
      .ok();
}

static bool read_json(const Json& json, SSPanelPaymentMethod& out) {
  return FieldReader(json).required("type", out.type).required("name", out.name).ok();
}

static bool read_json(const Json& json, SSPanelShopDescription& out) {
  return FieldReader(json).required("format", out.format).optional("i18n", out.i18n).ok();
}

static bool read_json(const Json& json, SSPanelShopPeriod& out) {
  return FieldReader(json)
      .required("cycle", out.cycle)
      .required("price", out.price)
      .required("shopId", out.shop_id)
      .optional("bandwidth", out.bandwidth)
      .optional("trafficPackageEnabled", out.traffic_package_enabled)
      .optional("trafficPackagePrice", out.traffic_package_price)
      .ok();
}

static bool read_json(const Json& json, SSPanelShopConfig& out) {
  return FieldReader(json)
      .required("classId", out.class_id)
      .required("name", out.name)
      .optional("description", out.description)
      .optional("periods", out.periods)
      .ok();
}

TextResult<SSPanelMetronConfig> parse_sspanel_metron_config(std::string_view text) {
  const auto json = parse_json(text, kPanelAnswerLimits, RepeatedKeys::Refuse);
  if (!json) return fail(json.error().to_string());
  // The array form must at least hold the place of "register".
  if (json->is_array() && json->empty()) return fail(std::string("invalid length"));

  SSPanelMetronConfig config;
  TRY(FieldReader(*json)
          .optional("register", config.registration)
          .optional("paymentMethods", config.payment_methods)
          .optional("shop", config.shop)
          .finish());
  return config;
}

}  // namespace nimbo
