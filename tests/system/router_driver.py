"""Calling the operations of src/openwrt/router through tests/drivers/router_driver.cc."""

from lab import driver

ROUTER_DRIVER = driver("router_driver")


def call(lab, operation, *arguments, **options):
    """Returns "ok", an error text, or the operation's value as text."""
    return lab.run(ROUTER_DRIVER, operation, *arguments, **options).stdout
