// GoogleTest glue for tables of cases run on each site (site.h): a fixture that makes the case's
// site (or skips the case, saying why, where the site cannot run), and the names of the rows,
// "<site>" or "<site>_<case>", by which CTest runs the lab's rows apart (one lab per binary).
//
// Header-only, for test executables that link GoogleTest and parvex_testing. Cases of a table:
//   class MyTest : public SiteCaseTest<MyCase> {};      // MyCase has a `const char* name`
//   TEST_P(MyTest, Does) { site(); GetCase(); ... }
//   INSTANTIATE_TEST_SUITE_P(Cases, MyTest, CasesOnSites(SiteNames(), kMyCases), CaseOnSiteName<MyCase>);
// Cases that only vary by site: SiteTest, ::testing::ValuesIn(SiteNames()), SiteOnlyName.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "testing/site.h"

namespace parvex::testing {

class SiteFixture : public ::testing::Test {
 protected:
  // From SetUp: makes the site, or skips the case with the reason.
  void UseSite(const std::string& name) {
    std::string why_not;
    site_ = MakeSite(name, &why_not);
    if (!site_) GTEST_SKIP() << "site " << name << " unavailable: " << why_not;
  }
  Site& site() const { return *site_; }

 private:
  std::unique_ptr<Site> site_;
};

class SiteTest : public SiteFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override { UseSite(GetParam()); }
};

template <typename Case>
class SiteCaseTest : public SiteFixture,
                     public ::testing::WithParamInterface<std::tuple<std::string, Case>> {
 protected:
  void SetUp() override { UseSite(std::get<0>(this->GetParam())); }
  const Case& GetCase() const { return std::get<1>(this->GetParam()); }
};

inline std::string SiteOnlyName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

template <typename Case>
std::string CaseOnSiteName(const ::testing::TestParamInfo<std::tuple<std::string, Case>>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

// Every case on every site named.
template <typename Case, std::size_t N>
auto CasesOnSites(const std::vector<std::string>& sites, const Case (&cases)[N]) {
  return ::testing::Combine(::testing::ValuesIn(sites), ::testing::ValuesIn(cases));
}

}  // namespace parvex::testing
