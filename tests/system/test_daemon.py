"""The daemon's life: a LAN client's packets while it runs, and the router after each way out."""


def test_start(lab, daemon):
    lab.web_host("www.example.com", "hello")
    assert lab.client.fetch("http://www.example.com/").body == b"hello"
    assert lab.engine.events("connection")
    assert daemon.stop() == 0
