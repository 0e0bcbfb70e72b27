#!/usr/bin/env python3
"""Stand-in for the NAS maker's sign-in redirect page (a CGI script).

The identity service sends the browser here with "code" and "state"; the
state is "id=<MD5 of the web session id>". The page sends the browser on to
the app's CGI program with act=login, that id and the code.
"""
import os
import sys
import urllib.parse

CGI = "/cgi-bin/vostrel_onedrive_cgi"

query = dict(urllib.parse.parse_qsl(os.environ.get("QUERY_STRING", ""), keep_blank_values=True))
state = dict(urllib.parse.parse_qsl(query.get("state", ""), keep_blank_values=True))
params = [("act", "login")]
if "id" in state:
    params.append(("id", state["id"]))
if "code" in query:
    params.append(("code", query["code"]))
sys.stdout.write("Status: 302 Found\r\n")
sys.stdout.write("Location: %s?%s\r\n" % (CGI, urllib.parse.urlencode(params)))
sys.stdout.write("Cache-Control: no-store\r\n\r\n")
