#pragma once

#include "sti/Export.h"

// Outcome of nearly every library operation: 0 is success, everything else a
// failure or a condition the caller must handle. Passed as a 32-bit integer.
enum EStatus : int {
  eSuccess = 0,
  eFail = 1,
  eInternalError = 2,
  eQueueFull = 3,
  eCommunicationError = 4,
  eNoMemory = 5,
  eNotFound = 6,
  eMoreData = 7,
  eNoMoreData = 8,
  eTimeout = 9,
  eInvalidParam = 10,
  eDuplicate = 11,
  eNewConnection = 12,
  ePendingConnection = 13,
  eReconnection = 14,
  eNotImplemented = 15,
  eAuthFailed = 16,
  eAuthSucceeded = 17,
  eAccessDenied = 18,
  eNoReach = 19,
  eHangup = 20,
  eSocketError = 21,
  eInvalidMessage = 22,
  eConnectionWasClosed = 23,
  eVersionHasExpired = 24,
  eTooManySockets = 25,
  eTryLater = 26,
  eOutOfBounds = 27,
  eInProgress = 28,
  eIOError = 29,
  eBadAddress = 30,
  eAlreadyExists = 31,
  eInvalidSocket = 32,
  eAlreadyConnected = 33,
  eSocketNotConnected = 34,
  eAlreadyInUse = 35,
  eOutOfSync = 36,
  eTooManyThreads = 37,
  eConnectionResetByPeer = 38,
  eConnectionRefused = 39,
  eWouldBlock = 40,
  eFileNotFound = 41,
  eCloseConnection = 42,
  eTerminateDaemon = 43,
  eNotUpdated = 44,
  eNoSlot = 45,
  eEntryNotFound = 46,
};

constexpr int kStatusCount = 47;

// Texts of the statuses 0..46; entry 47 is null.
DROVANA_C_API const char* const gStatusStrings[kStatusCount + 1];
