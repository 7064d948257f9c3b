"""The operator's side of a test: the settings document that the router follows."""

import json


def publish_settings(lab, panel=None, **settings):
    """Serves settings that name `panel`, and lets the router have them cached already."""
    document = settings
    if panel:
        api = {"urls": [{"url": panel.url}], **settings.get("apiSettings", {})}
        if panel.middleware:
            api |= {"key": panel.middleware.key, "path": panel.middleware.path}
        document = {"panelType": panel.kind, **settings, "apiSettings": api}
    site = lab.web_host("config.example.com")
    lab.env["NIMBO_CONFIG_URLS"] = site.serve("/app.json", json.dumps(document))
    lab.write_store("oss_cache", document)


def log_in(lab, panel):
    """The envelope of `login` with the panel's one account."""
    account = panel.account
    return lab.nimbo("login", "-e", account.email, "--password-stdin",
                     stdin=account.password + "\n")
