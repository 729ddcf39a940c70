/* Country times module: the countries the owner can follow and their main time zone. */
(function (root) {
  'use strict';

  var COUNTRIES = [
    { code: 'US', name: 'United States', zone: 'America/New_York' },
    { code: 'MX', name: 'Mexico', zone: 'America/Mexico_City' },
    { code: 'GB', name: 'United Kingdom', zone: 'Europe/London' },
    { code: 'DE', name: 'Germany', zone: 'Europe/Berlin' },
    { code: 'IN', name: 'India', zone: 'Asia/Kolkata' },
    { code: 'CN', name: 'China', zone: 'Asia/Shanghai' },
    { code: 'SA', name: 'Saudi Arabia', zone: 'Asia/Riyadh' },
    { code: 'AU', name: 'Australia', zone: 'Australia/Sydney' }
  ];
  var DEFAULT = ['US', 'GB', 'IN'];

  var api = { COUNTRIES: COUNTRIES, DEFAULT: DEFAULT };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.VkClocksData = api;
})(typeof window !== 'undefined' ? window : this);
