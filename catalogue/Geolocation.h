#pragma once
// Country lookups of an IPv4 address at public geolocation services (their
// base URLs are the deployment values geo_text_base and geo_service_N_base).
//
// Each lookup builds its own HTTP client (10 s total time-out, replies above
// 64 KiB refused), so any number of threads may run them at once; each
// blocks its caller for at most the time-out. `ip` must be a dotted IPv4
// address, else the result is 0 and nothing is sent. On success the result
// is 1; an output the reply does not supply is left as it was, and outputs
// written before a failed check stay written.
#include <string>

// GET <geo_text_base>/<ip>/country: the whole body becomes `code`.
int QueryIpCountryText(std::string ip, std::string& code);
// GET <geo_service_1_base>/json/<ip>: needs "country_code"; "country_name"
// and "region_name" fill name and region.
int QueryIpLocationService1(std::string ip, std::string& code, std::string& name, std::string& region);
// GET <geo_service_2_base>/json/<ip>: needs "status" equal to "success" and
// "countryCode"; "country" and "regionName" fill name and region.
int QueryIpLocationService2(std::string ip, std::string& code, std::string& name, std::string& region);
// GET <geo_service_3_base>/service/getIpInfo.php?ip=<ip>: needs "code" 0 and
// an object "data" with "country_id"; "country" and "region" fill the rest.
int QueryIpLocationService3(std::string ip, std::string& code, std::string& name, std::string& region);
