#include "main/SettingsManager.h"

CSettingsManager::CSettingsManager() = default;

CSettingsManager::~CSettingsManager() = default;
