/*
 * Reads this machine's and build's identifiers for a session start, and describes the record's
 * fields for the store. Each optional field is left out of the encoded form when absent, while
 * manufacturer is always written.
 */
#include "App/Shared/util/DeviceInfo.hpp"

#include "platform/store/Fields.hpp"
#include "platform/system/ApplicationServices.hpp"

using namespace ltv::store;

DeviceInfo DeviceInfo::current() {
  DeviceInfo info;
  info.deviceId = ltv::sys::vendorIdentifier();
  info.model = ltv::sys::machineModel();
  info.clientVersion = ltv::sys::bundleShortVersion();
  return info;
}

const RecordType<DeviceInfo>& DeviceInfo::recordType() {
  using D = DeviceInfo;
  // Built once on the first call; every call returns the same object.
  static const RecordType<D> type{
      "DeviceInfo",
      Kind::Embedded,
      {
          field("deviceId", &D::deviceId, Coding::PresentOrAbsent).leftOutWhen([](const D& d) { return !d.deviceId; }),
          field("manufacturer", &D::manufacturer, Coding::Required),
          field("model", &D::model, Coding::PresentOrAbsent).leftOutWhen([](const D& d) { return !d.model; }),
          field("clientVersion", &D::clientVersion, Coding::PresentOrAbsent).leftOutWhen([](const D& d) {
            return !d.clientVersion;
          }),
      }};
  return type;
}
