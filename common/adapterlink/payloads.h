#pragma once
// The bodies of the printer-adapter link's messages with their JSON keys, shared by the back-end and
// the adapter program. Readers ignore keys they do not know (envelope.h decodes them so); a key
// marked kOmitEmpty is left out when empty.

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/json/record.h"

namespace norva::adapterlink {

struct HelloPayload {
  std::string Kind;
  std::string AdapterVersion;
  std::vector<std::string> Capabilities;
  std::string InstanceID;
  std::string Token;
};
NORVA_JSON_RECORD(HelloPayload, (Kind, "kind"), (AdapterVersion, "adapter_version"), (Capabilities, "capabilities"),
                  (InstanceID, "instance_id"), (Token, "token", kOmitEmpty));

struct HelloAckPayload {
  std::string CoreVersion;
  std::int64_t HeartbeatIntervalMS = 0;
};
NORVA_JSON_RECORD(HelloAckPayload, (CoreVersion, "core_version"), (HeartbeatIntervalMS, "heartbeat_interval_ms"));

struct DiscoverRequestPayload {
  bool ScanUSB = false;
  bool ScanNetwork = false;
  bool ScanQueues = false;
  std::vector<std::int64_t> NetworkPorts;
  std::vector<std::string> NetworkTargets;
  std::int64_t TimeoutMS = 0;
};
NORVA_JSON_RECORD(DiscoverRequestPayload, (ScanUSB, "scan_usb"), (ScanNetwork, "scan_network"),
                  (ScanQueues, "scan_queues"), (NetworkPorts, "network_ports", kOmitEmpty),
                  (NetworkTargets, "network_targets", kOmitEmpty), (TimeoutMS, "timeout_ms"));

struct DiscoveredDevice {
  std::string BindingRef;
  std::string Transport;
  std::string DisplayVendor;
  std::string DisplayModel;
  std::string DisplayLabel;
  std::string QueueName;
  std::string QueueState;
  std::string SeenAt;
};
NORVA_JSON_RECORD(DiscoveredDevice, (BindingRef, "binding_ref"), (Transport, "transport"),
                  (DisplayVendor, "display_vendor", kOmitEmpty), (DisplayModel, "display_model", kOmitEmpty),
                  (DisplayLabel, "display_label"), (QueueName, "queue_name", kOmitEmpty), (QueueState, "queue_state"),
                  (SeenAt, "seen_at"));

struct DiscoverResultPayload {
  std::vector<DiscoveredDevice> Devices;
};
NORVA_JSON_RECORD(DiscoverResultPayload, (Devices, "devices"));

struct QueueEnsurePayload {
  std::string BindingRef;
  std::string QueueName;
  std::string DriverName;
};
NORVA_JSON_RECORD(QueueEnsurePayload, (BindingRef, "binding_ref"), (QueueName, "queue_name", kOmitEmpty),
                  (DriverName, "driver_name", kOmitEmpty));

struct QueueEnsureResultPayload {
  std::string Status;
  std::string ErrorCode;
};
NORVA_JSON_RECORD(QueueEnsureResultPayload, (Status, "status"), (ErrorCode, "error_code", kOmitEmpty));

struct QueueDeletePayload {
  std::string BindingRef;
  std::string QueueName;
};
NORVA_JSON_RECORD(QueueDeletePayload, (BindingRef, "binding_ref", kOmitEmpty), (QueueName, "queue_name", kOmitEmpty));

struct QueueDeleteResultPayload {
  std::string Status;
  std::string ErrorCode;
};
NORVA_JSON_RECORD(QueueDeleteResultPayload, (Status, "status"), (ErrorCode, "error_code", kOmitEmpty));

struct QueueUpdatePayload {
  std::string BindingRef;
  std::string QueueName;
  std::string NewQueueName;
  std::string DriverName;
};
NORVA_JSON_RECORD(QueueUpdatePayload, (BindingRef, "binding_ref"), (QueueName, "queue_name", kOmitEmpty),
                  (NewQueueName, "new_queue_name", kOmitEmpty), (DriverName, "driver_name", kOmitEmpty));

struct QueueUpdateResultPayload {
  std::string Status;
  std::string ErrorCode;
};
NORVA_JSON_RECORD(QueueUpdateResultPayload, (Status, "status"), (ErrorCode, "error_code", kOmitEmpty));

struct PrintSendPayload {
  std::string Transport;
  std::string Address;
  std::int64_t Port = 0;
  std::string BindingRef;
  std::string QueueName;
  std::string PayloadBase64;
  std::int64_t TimeoutMS = 0;
  std::string JobID;
  // The document already carries the copy mark (the back-end sends it again after an attempt that may
  // have printed): the adapter adds no mark of its own.
  bool CopyMarked = false;
};
NORVA_JSON_RECORD(PrintSendPayload, (Transport, "transport"), (Address, "address", kOmitEmpty),
                  (Port, "port", kOmitEmpty), (BindingRef, "binding_ref", kOmitEmpty),
                  (QueueName, "queue_name", kOmitEmpty), (PayloadBase64, "payload_base64"), (TimeoutMS, "timeout_ms"),
                  (JobID, "job_id"), (CopyMarked, "copy_marked", kOmitEmpty));

struct PrintResultPayload {
  std::string Status;
  std::string ErrorCode;
  std::string ErrorDetailSafe;
  // With a failure: a write of the job began on the device and never finished, so part of it may be
  // on paper (this attempt's write or an earlier one's).
  bool WriteBegun = false;
};
NORVA_JSON_RECORD(PrintResultPayload, (Status, "status"), (ErrorCode, "error_code", kOmitEmpty),
                  (ErrorDetailSafe, "error_detail_safe", kOmitEmpty), (WriteBegun, "write_begun", kOmitEmpty));

struct ErrorPayload {
  std::string ErrorCode;
  std::string InReplyTo;
};
NORVA_JSON_RECORD(ErrorPayload, (ErrorCode, "error_code"), (InReplyTo, "in_reply_to", kOmitEmpty));

}  // namespace norva::adapterlink
