// User defaults kept in the desktop's settings file
// ($XDG_CONFIG_HOME/Rovuzo/Rovuzo.ini), each value as JSON text.
#pragma once

#include <rovuzo/app/model/user_defaults.h>

#include <memory>

namespace rovuzo::ui {

std::shared_ptr<UserDefaults> makeSettingsUserDefaults();

} // namespace rovuzo::ui
