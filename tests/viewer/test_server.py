"""The server without a browser: the token on every address, the Origin of
the live connection, frames one at a time, the controls and their refusals,
the downloads."""
import asyncio
import io
import json
import threading
from urllib.parse import urlsplit

import numpy as np
import pytest

import aiohttp
from viewer_support import GUARD_S, http, parse_frame, wait_until


def base_of(url):
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}", parts.query.split("=", 1)[1]


async def _live(url, origin, frames=0, ready=True, size=(400, 300)):
    """Opens the live connection with `origin`; returns the status refused
    with, or the messages received until `frames` frames came."""
    base, token = base_of(url)
    headers = {} if origin is None else {"Origin": origin}
    async with aiohttp.ClientSession() as session:
        try:
            socket = await session.ws_connect(f"{base}/live?token={token}", headers=headers)
        except aiohttp.WSServerHandshakeError as error:
            return error.status
        async with socket:
            await socket.send_str(json.dumps({"type": "size", "width": size[0],
                                              "height": size[1]}))
            messages = []
            while sum(isinstance(m, bytes) for m in messages) < frames:
                message = await asyncio.wait_for(socket.receive(), GUARD_S)
                assert message.type in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.BINARY), \
                    f"the server ended the connection: {message}"
                messages.append(message.data)
                if isinstance(message.data, bytes) and ready:
                    await socket.send_str(json.dumps({"type": "ready"}))
            return messages


def live(url, origin, **options):
    return asyncio.run(_live(url, origin, **options))


def test_every_address_needs_the_token(make_viewer):
    _, viewer = make_viewer()
    base, token = base_of(viewer.url)
    assert viewer.url == f"{base}/?token={token}" and base.startswith("http://127.0.0.1:")
    addresses = ["/", "/files/{t}/app.js", "/files/{t}/plot.js", "/files/{t}/style.css",
                 "/image.npy", "/image.png", "/live", "/no-such-page"]
    for address in addresses:
        with_token = address.replace("{t}", token)
        for wrong in ("", "?token=", f"?token={token[:-1]}", f"?token={token}x"):
            path = address.replace("{t}", wrong.split("=", 1)[-1] or "x") if "{t}" in address \
                else address + wrong
            status, body, _ = http(base + path)
            assert status == 403, (path, status)
            assert b"token" in body
        if "{t}" in address or address == "/":
            status, body, headers = http(base + with_token + ("" if "{t}" in address
                                                              else f"?token={token}"))
            assert status == 200, with_token
            assert "default-src 'self'" in headers["Content-Security-Policy"]
    status, _, _ = http(f"{base}/control", {"action": "stop"})
    assert status == 403


def test_the_page_loads_nothing_from_outside(make_viewer):
    _, viewer = make_viewer()
    base, token = base_of(viewer.url)
    texts = [http(viewer.url)[1].decode()]
    texts += [http(f"{base}/files/{token}/{name}")[1].decode()
              for name in ("app.js", "plot.js", "style.css")]
    for text in texts:
        assert "http://" not in text and "https://" not in text and "//cdn" not in text


@pytest.mark.parametrize("origin, allowed", [
    (None, False),
    ("http://evil.example", False),
    ("null", False),
    ("https://127.0.0.1:{port}", False),
    ("http://127.0.0.1:{other}", False),
    ("http://127.0.0.1:{port}", True),
])
def test_the_live_connection_checks_the_origin(make_viewer, origin, allowed):
    _, viewer = make_viewer()
    port = urlsplit(viewer.url).port
    if origin is not None:
        origin = origin.format(port=port, other=port + 1 if port < 65535 else port - 1)
    answer = live(viewer.url, origin, frames=1 if allowed else 0)
    if allowed:
        assert json.loads(answer[0])["type"] == "hello"
    else:
        assert answer == 403


def test_a_page_that_draws_nothing_gets_one_frame_not_a_queue(make_viewer):
    cam, viewer = make_viewer(fps=50)
    feed = viewer.viewer.feed

    async def run():
        base, token = base_of(viewer.url)
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(f"{base}/live?token={token}",
                                          headers={"Origin": base}) as socket:
                await socket.send_str(json.dumps({"type": "size", "width": 300, "height": 200}))
                frames = []

                async def collect():
                    async for message in socket:
                        if message.type == aiohttp.WSMsgType.BINARY:
                            frames.append(message.data)

                reader = asyncio.ensure_future(collect())
                await asyncio.get_running_loop().run_in_executor(
                    None, wait_until, lambda: frames, "the first frame")
                taken = feed.taken
                # More images are taken meanwhile; none of them goes to this page.
                await asyncio.get_running_loop().run_in_executor(
                    None, wait_until, lambda: feed.taken >= taken + 5, "more images taken")
                count = len(frames)
                await socket.send_str(json.dumps({"type": "ready"}))
                await asyncio.get_running_loop().run_in_executor(
                    None, wait_until, lambda: len(frames) > count, "the frame after ready")
                reader.cancel()
                return count, frames

    count, frames = asyncio.run(run())
    assert count == 1
    header, _ = parse_frame(frames[-1])
    first, _ = parse_frame(frames[0])
    # The frame after the pause is a newer image, not the one after the first.
    assert header["sequence"] > first["sequence"] + 1
    assert header["cols"] <= 300 and header["rows"] <= 200


def test_the_frames_follow_the_page_size(make_viewer):
    _, viewer = make_viewer()
    base = base_of(viewer.url)[0]
    for size in ((200, 100), (1200, 1200)):
        messages = live(viewer.url, base, frames=1, size=size)
        header, _ = parse_frame([m for m in messages if isinstance(m, bytes)][-1])
        # 102.4 mm x 20 mm: the width bounds it.
        assert header["cols"] == min(2048, size[0])
        assert header["rows"] <= min(200, size[1])


@pytest.mark.parametrize("body, status, words", [
    ({"action": "exposure", "value": -5}, 409, "refused"),
    ({"action": "exposure", "value": 2**40}, 409, "out of range"),
    ({"action": "exposure", "value": "fast"}, 400, "whole number"),
    ({"action": "exposure", "value": 1.5}, 400, "whole number"),
    ({"action": "exposure", "value": True}, 400, "whole number"),
    ({"action": "roi", "value": [0, 5000, 0, 1088]}, 409, "refused"),
    ({"action": "roi", "value": [0, 100]}, 400, "4 numbers"),
    ({"action": "image_type", "value": "colour"}, 400, "image type"),
    ({"action": "explode"}, 400, "no control"),
    ({"value": 3}, 400, "bad request"),
    ([1, 2], 400, "bad request"),
])
def test_a_refused_control_says_why_and_changes_nothing(make_viewer, body, status, words):
    cam, viewer = make_viewer()
    before = (cam.exposure_us, cam.roi, cam.image_type)
    answer, text, _ = http(viewer.url.replace("/?", "/control?"), body)
    assert answer == status, text
    reply = json.loads(text)
    assert reply["ok"] is False and words in reply["message"], reply
    assert (cam.exposure_us, cam.roi, cam.image_type) == before
    # Still acquiring, as before the refusal.
    assert cam.is_acquiring


def test_controls_reach_the_sensor(make_viewer):
    import corvane_sim
    cam, viewer = make_viewer()
    control = viewer.url.replace("/?", "/control?")
    steps = [
        ({"action": "exposure", "value": 321}, lambda: cam.exposure_us == 321),
        ({"action": "roi", "value": [0, 1024, 100, 800]}, lambda: cam.roi == (0, 1024, 100, 800)),
        ({"action": "image_type", "value": "profile"}, lambda: cam.image_type == "profile"),
        ({"action": "stop"}, lambda: not cam.is_acquiring),
        ({"action": "start"}, lambda: cam.is_acquiring),
    ]
    for body, done in steps:
        status, text, _ = http(control, body)
        assert status == 200 and json.loads(text) == {"ok": True}, (body, text)
        assert done(), body
        if body["action"] != "stop":
            assert cam.is_acquiring, body
    assert any(e.startswith("SR_API_SetExposureTime(") and ", 321)" in e
               for e in corvane_sim.journal())


def test_downloads_are_the_current_image(make_viewer, tmp_path):
    _, viewer = make_viewer()
    base, token = base_of(viewer.url)
    status, body, _ = http(f"{base}/image.npy?token={token}")
    assert status == 404 and b"no image yet" in body
    live(viewer.url, base, frames=1)
    image = viewer.viewer.feed.latest
    status, body, headers = http(f"{base}/image.npy?token={token}")
    assert status == 200
    assert f'filename="zmap_{image.sequence}.npy"' in headers["Content-Disposition"]
    np.testing.assert_array_equal(np.load(io.BytesIO(body)), image.heights)
    status, body, _ = http(f"{base}/image.png?token={token}")
    assert status == 200 and body.startswith(b"\x89PNG\r\n\x1a\n")
    status, body, _ = http(f"{base}/image.ply?token={token}")
    assert status == 200 and body.startswith(b"ply\nformat binary_little_endian 1.0\n")
    path = tmp_path / "image.ply"
    path.write_bytes(body)
    plyfile = pytest.importorskip("plyfile")
    assert plyfile.PlyData.read(str(path))["vertex"].count == int(image.valid.sum())
    assert http(f"{base}/image.gif?token={token}")[0] == 404


def test_controls_from_many_threads_at_once_leave_a_working_viewer(make_viewer):
    """Starts, stops, regions, image types and exposures racing each other
    and a page taking frames: every answer is a success or a refusal, and
    afterwards a start acquires and frames come again."""
    cam, viewer = make_viewer(fps=100)
    control = viewer.url.replace("/?", "/control?")
    base = base_of(viewer.url)[0]
    bodies = [{"action": "stop"}, {"action": "start"}, {"action": "exposure", "value": 200},
              {"action": "roi", "value": [0, 2048, 0, 1088]},
              {"action": "image_type", "value": "profile"},
              {"action": "image_type", "value": "zmap"}, {"action": "exposure", "value": -1}]
    answers, problems = [], []

    def hammer(offset):
        try:
            for i in range(12):
                status, text, _ = http(control, bodies[(i + offset) % len(bodies)])
                answers.append((status, json.loads(text)["ok"]))
        except Exception as error:  # noqa: BLE001 - reported below
            problems.append(error)

    watcher = threading.Thread(target=live, args=(viewer.url, base), kwargs={"frames": 20},
                               daemon=True)
    threads = [threading.Thread(target=hammer, args=(n,)) for n in range(4)]
    for thread in threads + [watcher]:
        thread.start()
    for thread in threads:
        thread.join(GUARD_S)
    assert not problems and len(answers) == 48
    assert all((status, ok) in ((200, True), (409, False)) for status, ok in answers), answers
    assert http(control, {"action": "start"})[0] in (200, 409)
    wait_until(lambda: cam.is_acquiring, "the acquisition after a start")
    watcher.join(GUARD_S)
    assert not watcher.is_alive()
    taken = viewer.viewer.feed.taken
    live(viewer.url, base, frames=2)
    assert viewer.viewer.feed.taken > taken


@pytest.mark.parametrize("stopped_first", [False, True])
def test_a_sensor_lost_is_shown_refuses_controls_and_comes_back(make_viewer, address,
                                                                stopped_first):
    """Lost while acquiring (seen by the wait or by the one-second check), or
    while stopped (seen by the next start): the state says so, controls are
    refused, and once the sensor answers again the acquisition runs."""
    import corvane_sim
    cam, viewer = make_viewer()
    feed = viewer.viewer.feed
    control = viewer.url.replace("/?", "/control?")
    base = base_of(viewer.url)[0]
    live(viewer.url, base, frames=1)
    if stopped_first:
        assert http(control, {"action": "stop"})[0] == 200
    corvane_sim.set_present(address, False)
    if stopped_first:
        status, text, _ = http(control, {"action": "start"})
        assert status == 409 and "not connected" in json.loads(text)["message"]
    # With a page watching, the feed waits for images and finds the loss.
    watcher = threading.Thread(target=live, args=(viewer.url, base), kwargs={"frames": 3},
                               daemon=True)
    watcher.start()
    lost = wait_until(lambda: feed.state()["lost"], "the loss in the state")
    assert address in lost
    status, text, _ = http(control, {"action": "exposure", "value": 150})
    assert status == 409 and "not connected" in json.loads(text)["message"]
    corvane_sim.set_present(address, True)
    wait_until(lambda: feed.state()["lost"] is None and cam.is_acquiring, "the recovery")
    taken = feed.taken
    watcher.join(GUARD_S)  # its three frames came
    assert not watcher.is_alive() and feed.taken > taken


def test_images_slower_than_the_connection_check_still_come(make_viewer, params_file):
    """Images that take longer than the one-second check: the check leaves
    the acquisition alone (one start only) and every image is shown."""
    import corvane_sim
    params_file.write_text(params_file.read_text().replace("profile_rate = 20000",
                                                           "profile_rate = 400"))
    cam, viewer = make_viewer(profiles=500)   # 1.25 s an image
    starts = len([e for e in corvane_sim.journal() if e.startswith("SR_API_StartAcquisition(")])
    messages = live(viewer.url, base_of(viewer.url)[0], frames=2)
    frames = [parse_frame(m)[0] for m in messages if isinstance(m, bytes)]
    assert [f["image_rows"] for f in frames] == [500, 500]
    assert frames[1]["sequence"] == frames[0]["sequence"] + 1
    assert len([e for e in corvane_sim.journal()
                if e.startswith("SR_API_StartAcquisition(")]) == starts
    assert cam.is_acquiring and viewer.viewer.feed.state()["lost"] is None


@pytest.mark.parametrize("junk", [
    "{", "[]", "null", '"ready"', '{"type": 5}',
    '{"type": "size", "width": "wide", "height": 10}',
    '{"type": "size", "width": 1e300, "height": -1e300}',
    '{"type": "size", "width": 10}',
    '{"type": "size", "width": Infinity, "height": NaN}',
    '{"type": "size", "width": 100000000000, "height": 100000000000, "line": -5}',
])
def test_a_page_sending_junk_still_gets_frames_of_a_sane_size(make_viewer, junk):
    _, viewer = make_viewer()
    base, token = base_of(viewer.url)

    async def run():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(f"{base}/live?token={token}",
                                          headers={"Origin": base}) as socket:
                await socket.send_str(junk)
                frames = []
                while len(frames) < 2:
                    message = await asyncio.wait_for(socket.receive(), GUARD_S)
                    assert message.type in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.BINARY), \
                        f"the server ended the connection: {message}"
                    if message.type == aiohttp.WSMsgType.BINARY:
                        frames.append(message.data)
                        await socket.send_str(json.dumps({"type": "ready"}))
                return frames

    for frame in asyncio.run(run()):
        header, _ = parse_frame(frame)
        assert 1 <= header["cols"] <= 2048 and 1 <= header["rows"] <= 200
        assert 1 <= header["line"] <= 2048
