#pragma once
// Endpoint handlers. Each takes the request already wrapped by the request
// layer and checked for the right its route demands.
#include <cstddef>

#include "request/request.h"

namespace velmor::api {

void HandlerLogin(request::Request& r);
void HandlerLoginRenew(request::Request& r);
void HandlerUserPut(request::Request& r);
void HandlerUserGetAll(request::Request& r);
void HandlerUserIDGet(request::Request& r);
void HandlerUserNameGet(request::Request& r);
void HandlerUserTokenGet(request::Request& r);
void HandlerGroupPut(request::Request& r);
void HandlerGroupGetAll(request::Request& r);
void HandlerGroupIDGet(request::Request& r);
void HandlerGroupNameGet(request::Request& r);
void HandlerGroupTokenGet(request::Request& r);
void HandlerGroupDel(request::Request& r);

// Scheme and circles.
void HandlerGetScheme(request::Request& r);
void HandlerUpdateInfo(request::Request& r);
void HandlerCircleUpdate(request::Request& r);
void HandlerCircleGet(request::Request& r);
void HandlerCircleDel(request::Request& r);
void HandlerCircleUpdateDevices(request::Request& r);
void HandlerCircleDeleteDevice(request::Request& r);

// Device commands and parameter sets.
void HandlerDeviceRunCommand(request::Request& r);
void HandlerQAmplitudeLFRequest(request::Request& r);
void HandlerQAmplitudeHFRequest(request::Request& r);
void HandlerFirmwareRequest(request::Request& r);
void HandlerSSignalToThresholdRequest(request::Request& r);
void HandlerSSignalStrengthRequest(request::Request& r);
void HandlerTAmplitudeRequest(request::Request& r);
void HandlerTSetFlankDisabled(request::Request& r);
void HandlerTGetFlankDisabled(request::Request& r);
void HandlerOptionsGet(request::Request& r);
void HandlerOptionsSet(request::Request& r);
// The largest parameter upload, multipart framing included.
inline constexpr std::size_t kOptionsBodyLimit = 1 << 20;

// History and live streams.
void HandlerGetEvents(request::Request& r);
void HandlerDelEvents(request::Request& r);
void HandlerGetSystemLogs(request::Request& r);
void HandlerDelSystemLogs(request::Request& r);
void HandlerGetUsersLogs(request::Request& r);
void WsEventsEndPoint(request::Request& r);
void WsLogs(request::Request& r);

// The alarm list and the actions on it.
void HandlerGetAlarms(request::Request& r);
void HandlerAckAlarms(request::Request& r);
void HandlerShelveAlarm(request::Request& r);
void HandlerUnshelveAlarm(request::Request& r);

// Service functions.
void HandlerServiceMode(request::Request& r);
void HandlerServiceRestart(request::Request& r);
void HandlerServiceShutdown(request::Request& r);
void HandlerGetDateTime(request::Request& r);
void HandlerSetDateTime(request::Request& r);
void HandlerSetSystemLog(request::Request& r);

// Maintenance: backup and restore, self-update, the host.
void HandlerServiceBackup(request::Request& r);
void HandlerServiceRestore(request::Request& r);
void HandlerServiceSelfUpdate(request::Request& r);
void HandlerSystemInfo(request::Request& r);
void HandleGetActiveSerialPorts(request::Request& r);
// The largest update package or backup archive, multipart framing included.
inline constexpr std::size_t kUploadBodyLimit = std::size_t{256} << 20;

}  // namespace velmor::api
