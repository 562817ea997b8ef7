#include <rovuzo/app/settings/settings_values.h>
