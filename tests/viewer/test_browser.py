"""The page in a real browser (headless Chromium through selenium): it loads
with the token and not without; frames are drawn and counted; the controls
reach SR_API and their refusals show; the loss of the sensor shows and
clears. The last case takes the screenshot of docs/viewer.md."""
import hashlib
import shutil

import corvane_sim
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from viewer_support import http, wait_until


def text_of(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def frames_shown(browser):
    return int(text_of(browser, "frame-count") or 0)


def frames_and_canvas_digest(browser, element_id="map"):
    """The frame count and the canvas read in one script, so that no frame
    is drawn between the two (the page draws and counts in one task)."""
    count, data = browser.execute_script(
        "const c = document.getElementById(arguments[0]);"
        "return [document.getElementById('frame-count').textContent,"
        "Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data"
        ".filter((_, i) => i % 7 === 0)).join(',')];", element_id)
    return int(count or 0), hashlib.sha256(data.encode()).hexdigest()


def canvas_digest(browser, element_id="map"):
    return frames_and_canvas_digest(browser, element_id)[1]


def journal(prefix):
    return [entry for entry in corvane_sim.journal() if entry.startswith(prefix + "(")]


def open_page(browser, url):
    browser.get(url)
    wait_until(lambda: frames_shown(browser) >= 1, "the first frame on the page")
    settings_known(browser)


def settings_known(browser):
    """The forms hold the sensor's values (they are sent whole)."""
    wait_until(lambda: browser.find_element(By.CSS_SELECTOR, "#roi-form button").is_enabled(),
               "the sensor's settings on the page")
    assert browser.find_element(By.ID, "roi-width").get_attribute("value") != ""


def type_into(browser, element_id, text):
    """Replaces a field's text as a user does (select all, type): the field
    is never empty in between, and the page sees the typing."""
    field = browser.find_element(By.ID, element_id)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text)


def message(browser):
    box = browser.find_element(By.ID, "message")
    return box.text if box.is_displayed() else ""


def test_the_page_loads_with_the_token_and_not_without(browser, make_viewer):
    _, viewer = make_viewer()
    browser.get(viewer.url.split("?")[0])
    assert "403" in browser.find_element(By.TAG_NAME, "body").text
    assert not browser.find_elements(By.ID, "frame-count")
    browser.get_log("browser")  # the refusals above, read and so forgotten
    open_page(browser, viewer.url)
    assert browser.title == "corvane view"
    problems = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert not problems, problems
    # The page's download links fetch the current image.
    magic = {"npy": b"\x93NUMPY", "png": b"\x89PNG", "ply": b"ply\n"}
    for kind, start in magic.items():
        link = browser.find_element(By.ID, f"download-{kind}")
        assert "disabled" not in link.get_attribute("class")
        status, body, _ = http(link.get_attribute("href"))
        assert status == 200 and body.startswith(start), kind


def test_frames_are_drawn_and_counted_as_images_come(browser, make_viewer):
    cam, viewer = make_viewer()
    browser.get(viewer.url)
    blank = None
    # Before the first frame the canvas is empty; each frame counts once.
    wait_until(lambda: browser.find_elements(By.ID, "map"), "the page")
    shown, digest = frames_and_canvas_digest(browser)
    if shown == 0:
        blank = digest
    first = wait_until(lambda: frames_shown(browser) >= 1 and frames_shown(browser), "a frame")
    drawn = canvas_digest(browser)
    assert drawn != blank
    wait_until(lambda: frames_shown(browser) >= first + 3, "frame-count rising")
    settings_known(browser)
    assert int(viewer.viewer.feed.taken) >= frames_shown(browser)
    # Images of another region look different: the canvas follows the newest.
    cam_roi = (0, 2048, 200, 500)
    type_into(browser, "roi-y", str(cam_roi[2]))
    type_into(browser, "roi-height", str(cam_roi[3]))
    browser.find_element(By.CSS_SELECTOR, "#roi-form button").click()
    wait_until(lambda: cam.roi == cam_roi, "the region reaching the sensor")
    wait_until(lambda: canvas_digest(browser) != drawn, "the canvas changing with new images")
    shown = frames_shown(browser)
    wait_until(lambda: frames_shown(browser) > shown, "frames after the change")


def test_an_exposure_entered_on_the_page_reaches_sr_api(browser, make_viewer):
    cam, viewer = make_viewer()
    open_page(browser, viewer.url)
    type_into(browser, "exposure", "437")
    browser.find_element(By.CSS_SELECTOR, "#exposure-form button").click()
    wait_until(lambda: [e for e in journal("SR_API_SetExposureTime") if e.endswith(", 437) = 0")],
               "SR_API_SetExposureTime with 437 in the journal")
    assert cam.exposure_us == 437
    wait_until(lambda: "437" in message(browser), "the page confirming the exposure")


@pytest.mark.parametrize("field, value", [("exposure", "-3"), ("exposure", "99999999999")])
def test_a_refused_exposure_shows_why(browser, make_viewer, field, value):
    cam, viewer = make_viewer()
    open_page(browser, viewer.url)
    before = cam.exposure_us
    type_into(browser, field, value)
    browser.find_element(By.CSS_SELECTOR, "#exposure-form button").click()
    wait_until(lambda: "refused" in message(browser), "the refusal on the page")
    assert "error" in browser.find_element(By.ID, "message").get_attribute("class")
    assert cam.exposure_us == before and cam.is_acquiring


def test_a_refused_region_and_image_type_show_why(browser, make_viewer):
    cam, viewer = make_viewer()
    open_page(browser, viewer.url)
    before = cam.roi
    type_into(browser, "roi-width", "9000")
    browser.find_element(By.CSS_SELECTOR, "#roi-form button").click()
    wait_until(lambda: "setting the region was refused" in message(browser), "the refusal")
    assert cam.roi == before and cam.is_acquiring
    shown = frames_shown(browser)
    wait_until(lambda: frames_shown(browser) > shown, "frames going on after the refusal")
    # The image type, when SR_API refuses sending the configuration.
    corvane_sim.fail_next("SR_API_SendParameterSetToSensor", -6, "the sensor is busy")
    Select(browser.find_element(By.ID, "image-type")).select_by_value("profile")
    wait_until(lambda: "setting the image type was refused" in message(browser), "the refusal")
    assert "the sensor is busy" in message(browser)
    assert cam.image_type == "zmap" and cam.is_acquiring
    wait_until(lambda: browser.find_element(By.ID, "image-type").get_attribute("value") == "zmap",
               "the page showing the image type kept")


def test_stop_stops_the_acquisition_and_start_starts_it(browser, make_viewer):
    cam, viewer = make_viewer()
    open_page(browser, viewer.url)
    # The journal keeps the newest calls only: counted from empty, so that
    # calls falling out of it cannot hide a new one.
    corvane_sim.clear_journal()
    button = browser.find_element(By.ID, "start-stop")
    assert button.text == "Stop"
    button.click()
    # Sensor.stop marks the acquisition stopped before it calls SR_API.
    wait_until(lambda: not cam.is_acquiring and journal("SR_API_StopAcquisition"),
               "the acquisition stopping")
    wait_until(lambda: text_of(browser, "acquisition") == "stopped", "the page showing it")
    assert button.text == "Start"
    profiles = cam.counters["profiles"]
    starts = len(journal("SR_API_StartAcquisition"))
    shown = frames_shown(browser)
    # No image completes while stopped: the counts stand still.
    assert cam.counters["profiles"] == profiles
    button.click()
    wait_until(lambda: cam.is_acquiring and len(journal("SR_API_StartAcquisition")) > starts,
               "the acquisition starting")
    wait_until(lambda: frames_shown(browser) > shown, "frames again after the start")
    assert cam.counters["profiles"] > profiles


def test_the_image_type_changes_from_the_page(browser, make_viewer):
    cam, viewer = make_viewer()
    open_page(browser, viewer.url)
    Select(browser.find_element(By.ID, "image-type")).select_by_value("profile")
    wait_until(lambda: cam.image_type == "profile" and cam.is_acquiring, "the new image type")
    wait_until(lambda: "profile" in text_of(browser, "image-info"), "a profile image shown")


def test_the_loss_of_the_sensor_shows_and_clears(browser, make_viewer, address):
    cam, viewer = make_viewer()
    open_page(browser, viewer.url)
    banner = browser.find_element(By.ID, "lost")
    assert not banner.is_displayed()
    corvane_sim.set_present(address, False)
    wait_until(banner.is_displayed, "the sensor-loss message")
    assert address in banner.text and "lost" in banner.text.lower()
    assert text_of(browser, "acquisition") == "sensor lost"
    # Controls are refused meanwhile, saying why.
    type_into(browser, "exposure", "150")
    browser.find_element(By.CSS_SELECTOR, "#exposure-form button").click()
    wait_until(lambda: "not connected" in message(browser), "the refusal while lost")
    shown = frames_shown(browser)
    corvane_sim.set_present(address, True)
    wait_until(lambda: not banner.is_displayed(), "the message clearing")
    wait_until(lambda: frames_shown(browser) > shown, "frames after the recovery")
    assert cam.is_acquiring


def test_screenshot(browser, make_viewer, tmp_path, screenshots):
    """The picture of docs/viewer.md (CORVANE_SCREENSHOTS=docs/images)."""
    cam, viewer = make_viewer(profiles=400)
    open_page(browser, viewer.url)
    wait_until(lambda: text_of(browser, "profiles-rate") not in ("", "–"), "the rates")
    wait_until(lambda: frames_shown(browser) >= 10, "ten frames")
    path = tmp_path / "viewer.png"
    assert browser.save_screenshot(str(path))
    assert path.read_bytes().startswith(b"\x89PNG")
    if screenshots:
        shutil.copyfile(path, f"{screenshots}/viewer.png")
