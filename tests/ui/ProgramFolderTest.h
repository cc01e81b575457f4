// Base for ui tests that drive dialogs against the real managers: each test
// gets its own program folder (with config/), the default skin and a fixed
// host-name resolver; afterwards the managers' singletons are destroyed so
// the next test reads its own folder, not state cached from this one.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/SSRSubscriptions.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/EventMgr.h"
#include "relay/HostCache.h"
#include "tests/support/TempFolder.h"
#include "ui/platform/JobRunner.h"

class ProgramFolderTest : public ::testing::Test {
protected:
    explicit ProgramFolderTest(HostCacheResolver resolver) : resolver_(resolver) {}

    void SetUp() override {
        ASSERT_FALSE(folder_.empty());
        mkdir((folder_ + "/config").c_str(), 0755);
        SetAppFolder(temp_.wpath());
        HostCacheFree();
        HostCacheSetResolver(resolver_);
        LoadDefaultSkin();
    }
    void TearDown() override {
        // Jobs still running may touch the managers destroyed below.
        uilayer::JoinAllJobs();
        HostCacheSetResolver(nullptr);
        HostCacheFree();
        CNodeMgr::DestroyInstance();
        CAdditionalRouteMgr::DestroyInstance();
        CDNSManager::DestroyInstance();
        CEventMgr::DestroyInstance();
        ClearSSRSubscriptions();
    }

private:
    TempFolder temp_{"ui"};
    HostCacheResolver resolver_;

protected:
    const std::string folder_ = temp_.path();
};
