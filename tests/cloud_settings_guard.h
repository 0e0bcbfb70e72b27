// CloudSettingsGuard: saves the cloud client's class-wide settings (origins,
// sign-in settings, drive kind, request time limits) and puts them back when it goes out of scope,
// so a test can point them at a fake without leaking into the next test.
#pragma once

#include <string>

#include "oauth.h"
#include "vostrel_onedrive.h"

class CloudSettingsGuard {
public:
    CloudSettingsGuard()
        : base_(OneDrive::str_base_url),
          link_(OneDrive::str_link),
          oauth_(OneDriveOAuth::str_oauth_url),
          token_(OneDriveOAuth::str_token_url),
          redirect_(OneDriveOAuth::str_redirect_url),
          id_(OneDriveOAuth::str_client_id),
          secret_(OneDriveOAuth::str_client_secret),
          business_(OneDrive::bIsBusiness.load()),
          request_timeout_(OneDrive::lRequestTimeout.load()),
          low_speed_time_(HttpClient::lLowSpeedTime.load()),
          connect_timeout_(HttpClient::lConnectTimeout.load()) {}
    ~CloudSettingsGuard() {
        OneDrive::str_base_url = base_;
        OneDrive::str_link = link_;
        OneDriveOAuth::str_oauth_url = oauth_;
        OneDriveOAuth::str_token_url = token_;
        OneDriveOAuth::str_redirect_url = redirect_;
        OneDriveOAuth::str_client_id = id_;
        OneDriveOAuth::str_client_secret = secret_;
        OneDrive::bIsBusiness = business_;
        OneDrive::lRequestTimeout = request_timeout_;
        HttpClient::lLowSpeedTime = low_speed_time_;
        HttpClient::lConnectTimeout = connect_timeout_;
    }
    CloudSettingsGuard(const CloudSettingsGuard &) = delete;
    CloudSettingsGuard &operator=(const CloudSettingsGuard &) = delete;

private:
    std::string base_, link_, oauth_, token_, redirect_, id_, secret_;
    bool business_;
    long request_timeout_, low_speed_time_, connect_timeout_;
};
