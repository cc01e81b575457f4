#pragma once
// CProductInfo: one product (a purchased package) of the account as the
// command form's "getproduct" reply lists it. Fields bear the names of the
// reply's keys; `port` comes from "domain"; the last four come from the
// product's configuration options. Plain value record.
#include <cstdint>
#include <string>

struct CProductInfo {
    std::string id;
    std::string clientid;
    std::string orderid;
    std::string pid;
    std::string regdate;
    std::string name;
    std::string translated_name;
    std::string groupname;
    std::string translated_groupname;
    int32_t port = 0;
    std::string dedicatedip;
    std::string serverid;
    std::string servername;
    std::string serverip;
    std::string serverhostname;
    std::string suspensionreason;
    std::string firstpaymentamount;
    std::string recurringamount;
    std::string paymentmethod;
    std::string paymentmethodname;
    std::string billingcycle;
    std::string nextduedate;
    std::string status;
    std::string username;
    std::string password;
    std::string subscriptionid;
    std::string promoid;
    std::string method;    // cipher method option
    std::string protocol;  // protocol option, "_compatible" removed
    std::string obfs;      // obfuscation option, "_compatible" removed
    std::string devices;   // devices that may be online at once
};
