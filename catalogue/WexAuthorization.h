#pragma once
// CWexAuthorization: the link table of the product's web pages (home page,
// help, donation, forums, chat and social pages, the client page of the
// partner site). Built from deployment values on first GetInstance, under
// the class lock, and read-only afterwards, so any thread may read it. It
// lives until the process ends. Getters return new wide strings.
#include <string>

#include "foundation/Singleton.h"

class CWexAuthorization : public CSingleton<CWexAuthorization> {
public:
    static constexpr int kLinkCount = 17;

    ~CWexAuthorization() override = default;

    std::wstring GetHomePageUrl() const { return Link(0); }
    std::wstring GetDownloadPageUrl() const { return Link(2); }
    std::wstring GetDonateUrl() const { return Link(5); }
    std::wstring GetDonateUrlEn() const { return Link(6); }
    std::wstring GetForumsUrl() const { return Link(8); }
    std::wstring GetChatAccountUrl() const { return Link(12); }
    std::wstring GetChatNewsUrl() const { return Link(13); }
    std::wstring GetSocialPage1Url() const { return Link(15); }
    std::wstring GetSocialPage2Url() const { return Link(16); }

    // A row as stored (UTF-8); empty outside 0..16.
    const std::string& GetLink(int row) const;

private:
    friend class CSingleton<CWexAuthorization>;
    CWexAuthorization();
    void FillBrandLinks();
    std::wstring Link(int row) const;

    std::string links[kLinkCount];
    std::string versionApiBase;  // scheme and host of the version-check API; no reader
};
