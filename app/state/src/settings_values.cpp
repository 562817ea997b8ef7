#include <rovuzo/app/settings_values.h>
