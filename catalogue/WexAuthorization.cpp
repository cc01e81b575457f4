/*
 * Builds the link table once, in the constructor, from deployment values and serves rows by index.
 * Any row outside the table yields an empty string.
 */
#include "catalogue/WexAuthorization.h"

#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"

CWexAuthorization::CWexAuthorization() { FillBrandLinks(); }

void CWexAuthorization::FillBrandLinks() {
    const CDeployment& d = CDeployment::GetInstance();
    const std::string home = d.Get("brand_home_page");
    // Rows 2 and 3 both hold this client page URL.
    const std::string client = d.Get("brand_partner_site") + "/client/orvex.html";
    versionApiBase = d.Get("brand_api_host");
    links[0] = home;
    // Version-check query built from the API host, the access key and a fixed software name.
    links[1] = versionApiBase + "/interface.php?action=version&key=" + d.Get("interface_access_key") +
               "&softname=Orvex";
    links[2] = client;
    links[3] = client;
    links[4] = home + "/help";
    links[5] = home + "/donate";
    links[6] = home + "/en/donate-2";
    links[7] = d.Get("brand_contact_page");
    links[8] = home + "/forums";
    links[9] = home + "/login-register-page?redirect_to=" + home + "/";
    links[10] = d.Get("brand_contact_email");
    links[11] = "quarrystep";
    links[12] = d.Get("brand_chat_group_url");
    links[13] = d.Get("brand_chat_news_url");
    links[14] = d.Get("brand_chat_third_url");
    links[15] = d.Get("brand_social_page_1_url");
    links[16] = d.Get("brand_social_page_2_url");
}

const std::string& CWexAuthorization::GetLink(int row) const {
    // A static empty string lets an out-of-range row still be returned by reference.
    static const std::string none;
    return row >= 0 && row < kLinkCount ? links[row] : none;
}

// Converts the stored UTF-8 row into a new wide string on every call.
std::wstring CWexAuthorization::Link(int row) const { return Utf8ToWideString(GetLink(row)); }
