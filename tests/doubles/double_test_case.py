"""The test case every double's own tests start from: the double started with its devices, an
HTTP session, and `ctl` to call its control API and check the status."""
import unittest

import aiohttp


class DoubleTestCase(unittest.IsolatedAsyncioTestCase):
    ssl_files = None

    def make_server(self, ssl_files):
        raise NotImplementedError

    async def asyncSetUp(self):
        self.srv = self.make_server(self.ssl_files)
        await self.srv.start()
        self.http = aiohttp.ClientSession()
        self.control = f"http://127.0.0.1:{self.srv.control_port}/control"

    async def asyncTearDown(self):
        await self.http.close()
        await self.srv.close()

    async def ctl(self, method, path, expect=200, **kw):
        async with self.http.request(method, f"{self.control}/{path}", **kw) as r:
            body = await r.json()
            self.assertEqual(r.status, expect, body)
            return body
