/* The weather provider of the built-in weather module, shared by the weather service (C) and the module host
 * (C++). The host name must be the single network_hosts entry of the weather module's manifest: the build stops
 * when the catalogue description names another. */
#ifndef NORVI_WEATHER_PROVIDER_H
#define NORVI_WEATHER_PROVIDER_H

#define NORVI_WEATHER_PROVIDER_HOST "api.open-meteo.com"

#endif
