/* Weather module card: current weather and forecast of the owner's place, through the weather command. */
(function (root) {
  'use strict';

  function weatherRequest(action, place) {
    var request = { action: action };
    if (place) request.place = { name: place.name, lat: place.lat, lon: place.lon };
    return { request: request };
  }
  function pillText(w) {
    if (!w || typeof w.temp_c !== 'number') return 'Weather';
    return Math.round(w.temp_c) + '\u00B0';
  }

  var api = { weatherRequest: weatherRequest, pillText: pillText };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var host = document.getElementById('norvi-weather-card');
  var pill = document.getElementById('vk-glance-wx');
  var adapter = root.NorviAdapter;
  var card = null;
  var forecast = null;
  api.mounted = function () { return !!card; };
  api.openForecast = function () {
    if (!forecast) return;
    forecast.hidden = false;
    var ctx = document.getElementById('context-home');
    if (ctx) ctx.click();
  };
  root.VkWeather = api;
  if (!host) return;

  card = document.createElement('div');
  card.className = 'vk-weather';
  var now = document.createElement('p');
  now.className = 'vk-weather-now';
  var search = document.createElement('input');
  search.type = 'search';
  search.className = 'vk-weather-search';
  search.placeholder = 'Place or postal code';
  search.setAttribute('aria-label', 'Place or postal code');
  var results = document.createElement('ul');
  results.className = 'vk-weather-results';
  forecast = document.createElement('ol');
  forecast.className = 'vk-weather-forecast';
  forecast.hidden = true;
  card.appendChild(now);
  card.appendChild(search);
  card.appendChild(results);
  card.appendChild(forecast);
  host.textContent = '';
  host.appendChild(card);

  function place() { return root.NorviProfileWeather ? root.NorviProfileWeather.place() : null; }
  function load() {
    if (!adapter || !adapter.available()) { now.textContent = 'Native bridge unavailable.'; return; }
    var p = place();
    if (!p) { now.textContent = 'Choose a place for the weather.'; return; }
    adapter.invoke('norvi_weather', weatherRequest('forecast', p)).then(function (w) {
      now.textContent = p.name + ': ' + pillText(w);
      if (pill) pill.textContent = pillText(w);
      forecast.textContent = '';
      (w && Array.isArray(w.days) ? w.days : []).slice(0, 5).forEach(function (d) {
        var li = document.createElement('li');
        li.textContent = String(d.date || '') + ' ' + Math.round(d.max_c) + '\u00B0 / ' + Math.round(d.min_c) + '\u00B0';
        forecast.appendChild(li);
      });
    }, function (e) { now.textContent = adapter.errorText(e); });
  }
  search.addEventListener('input', function () {
    results.textContent = '';
    if (!root.VkPlaceSearch || !root.VkGaz) return;
    root.VkPlaceSearch.search(root.VkGaz, search.value).forEach(function (hit) {
      var li = document.createElement('li');
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = hit.name + ' (' + hit.country + ')';
      b.addEventListener('click', function () {
        if (root.NorviProfileWeather) root.NorviProfileWeather.setPlace({ name: hit.name, lat: hit.lat, lon: hit.lon });
        results.textContent = '';
        search.value = '';
        load();
      });
      li.appendChild(b);
      results.appendChild(li);
    });
  });
  load();
})(typeof window !== 'undefined' ? window : this);
