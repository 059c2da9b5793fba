#pragma once
// The settings of the launcher that the signed end-to-end runs start: the public half of
// publisher.key beside this file (a key for these tests only), https not required.
#define RAVENMOOR_UPDATE_PUBLIC_KEY "64a453346a397bfd96514036275d94d81e5efa5d2a4e712511b27102fda33b7c"
#define RAVENMOOR_UPDATE_CHANNEL "ravenmoor/live"
#define RAVENMOOR_REQUIRE_HTTPS 0
